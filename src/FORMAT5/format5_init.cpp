/*
 * Defines the card paths of the layout as globals and gives them their values in one routine. Each
 * sc_initPath call lists the file ids from the outermost directory inward, so format5Marker
 * becomes 6666/5000/0001. Everything lies below 0x6666, and all but the admin file sits in or
 * under 0x5000. The globals get these values only in format5_Init, so it has to run before code
 * that uses a path.
 */
#include "FORMAT5/format5_init.h"

#include "FORMAT5/format5.h"

CardPath format5AdminDir;
CardPath format5AdminFile;
CardPath format5UserDir;
CardPath format5UserFile;
CardPath format5Marker;
CardPath format5LabelFile;
CardPath format5PinPolicyFile;
CardPath format5PinHistoryFile;
CardPath format5PinAgeFile;
CardPath format5PinChangeFile;
CardPath format5PrvCachePolicyFile;
CardPath format5CapiFile;
CardPath format52ndAuthPolicyFile;
CardPath format5VersionFile;
CardPath cmPkiFile;
CardPath format5UserPinIter;
CardPath format5Pkcs11Dir;
CardPath cmFilesDir;

void format5_Init() {
  // The constant card paths of the layout; built once before any token exists.
  sc_initPath(&format5AdminDir, 0x6666);
  // Shares its last id, 0x000F, with format5UserFile; only the parent directory tells the two
  // apart.
  sc_initPath(&format5AdminFile, 0x6666, 0x000F);
  sc_initPath(&format5UserDir, 0x6666, 0x5000);
  sc_initPath(&format5UserFile, 0x6666, 0x5000, 0x000F);
  sc_initPath(&format5Marker, 0x6666, 0x5000, 0x0001);
  sc_initPath(&format5LabelFile, 0x6666, 0x5000, 0x0002);
  sc_initPath(&format5PinPolicyFile, 0x6666, 0x5000, 0x0003);
  sc_initPath(&format5PinHistoryFile, 0x6666, 0x5000, 0x0004);
  sc_initPath(&format5PinAgeFile, 0x6666, 0x5000, 0x0005);
  sc_initPath(&format5PinChangeFile, 0x6666, 0x5000, 0x0006);
  sc_initPath(&format5PrvCachePolicyFile, 0x6666, 0x5000, 0x0007);
  sc_initPath(&format5CapiFile, 0x6666, 0x5000, 0x0008);
  sc_initPath(&format52ndAuthPolicyFile, 0x6666, 0x5000, 0x0009);
  sc_initPath(&format5VersionFile, 0x6666, 0x5000, 0x000A);
  sc_initPath(&cmPkiFile, 0x6666, 0x5000, 0x000B);
  sc_initPath(&format5UserPinIter, 0x6666, 0x5000, 0x000D);
  sc_initPath(&format5Pkcs11Dir, 0x6666, 0x5000, 0x0220);
  sc_initPath(&cmFilesDir, 0x6666, 0x5000, 0xB000);
}

// Internal steps of the PKCS#12 (PFX) parser, exposed for the unit's tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asn1/der.h"
#include "varnex/vxasn1.h"

// Reads an OCTET STRING (tag 0 means 4; 0x80 for an implicit [0]) as the next
// child of parent, in primitive or constructed form. A constructed one is
// assembled into a heap buffer: the item is then owned (content, cursor and
// end point into that buffer) and is released with derRelease. Segments are
// followed down to DER_MAX_DEPTH levels.
int derOctetString(uint32_t tag, DerItem* item, DerItem* parent);

// Frees the heap buffer of an owned item (wiped) and zeroes the item.
void derRelease(DerItem* item);

// Password handling of one parse.
struct PfxPassword {
  const char* text;
  int length;
  bool emptyForm;  // the MAC matched the password of no bytes at all
};

// The PBE AlgorithmIdentifier as the next child of parent: its OID, salt and
// iteration count. Fails for a missing OID or salt and for an iteration count
// that is 0, negative or does not fit in an int.
int pfxGetPbeParams(DerItem* oid, DerItem* salt, int* iterations, DerItem* parent);

// Decrypts enc with the PBE scheme named by oid into a new owned item.
int pfxDecryptDerBlock(DerItem* out, const DerItem* enc, const DerItem* oid, const DerItem* salt,
                       int iterations, const PfxPassword* password);

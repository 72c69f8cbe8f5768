// The simulated applet's card tree: nodes, lookups, the access check with its
// test objects, and the instructions on files and card data.
#include <cstring>

#include "simulators/vxjsim_internal.h"
#include "varnex/vxtool.h"

namespace vxjsim {

namespace {

// insGetData copies the 16 characters without the terminating zero into a zero-filled 32-byte
// field.
constexpr uint8_t kProductName[] = "jcSimulatorToken";

// A 2-byte TLV value, or the default when the tag is absent; false when the
// tag is present with another length.
bool optWord(const VxjSimContext* s, uint8_t tag, uint16_t dflt, uint16_t* v) {
  const uint8_t* p;
  int n;
  // An absent tag is no error, so callers can treat the default as if the host had sent it.
  if (!findTlv(s, tag, &p, &n)) {
    *v = dflt;
    return true;
  }
  // The value is big-endian: 01 2C gives 300.
  if (n != 2) return false;
  *v = uint16_t((p[0] << 8) | p[1]);
  return true;
}

// Counts the node itself, so the root has depth 1 and a directory directly below it depth 2.
int depthOf(const Node* n) {
  int d = 0;
  for (; n != nullptr; n = n->parent) ++d;
  return d;
}

// True when dir is the current directory or one of its parents.
bool onPath(const Node* cur, const Node* dir) {
  for (const Node* n = cur; n != nullptr; n = n->parent)
    if (n == dir) return true;
  return false;
}

// Callback for vxjSimCardTree, with the new current directory in arg. A test keeps its granted
// state only while the directory that holds it is the current one or one of its parents.
void clearGrantedOffPath(Node* n, void* arg) {
  const Node* cur = static_cast<const Node*>(arg);
  if (n->object && !onPath(cur, n->parent)) n->granted = 0;
}

// An access-condition array of at most 8 bytes whose positions from
// firstFixed on are FF.
bool acShapeOk(const uint8_t* p, int n, int firstFixed) {
  // The length check protects the later memcpy into the 8-byte ac array. Arrays shorter than
  // firstFixed pass, since the loop then has nothing to look at.
  if (n > 8) return false;
  for (int i = firstFixed; i < n; ++i)
    if (p[i] != 0xFF) return false;
  return true;
}

// A secure-messaging array of at most 16 bytes whose positions from
// firstFixed on are 0.
bool smShapeOk(const uint8_t* p, int n, int firstFixed) {
  // The same guard for the 16-byte sm array.
  if (n > 16) return false;
  for (int i = firstFixed; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Each node, objects included, is charged its body plus 16 bytes for a header, whatever
// sizeof(Node) is on the host. A root without a body and one file of 100 bytes make 16 + 116 =
// 132.
void memoryUsed(Node* n, void* arg) { *static_cast<uint32_t*>(arg) += uint32_t(n->size) + 16u; }

// Whether a node of that many more bytes (and its header when it is new)
// still fits into the card's memory.
bool fits(VxjSimContext* s, uint32_t more) {
  // The sum is taken afresh from the tree on each call, so there is no running counter to keep in
  // step when nodes come and go.
  uint32_t used = 0;
  vxjSimCardTree(s->root, memoryUsed, &used);
  return used + more <= s->memorySize;
}

}  // namespace

// ---- nodes -----------------------------------------------------------------

Node* vxjSimAllocNode(uint16_t size) noexcept {
  // Node and body share one block, so a single vxFreeMemory releases both, and a body cannot grow
  // without a new node. Null is returned when the allocation fails.
  auto* n = static_cast<Node*>(vxAllocateMemory(long(sizeof(Node)) + long(size)));
  if (n == nullptr) return nullptr;
  std::memset(n, 0, sizeof(Node) + size);
  // FF in an access condition means never, so a new node refuses every checked operation until its
  // creator fills in conditions.
  std::memset(n->ac, 0xFF, sizeof n->ac);
  n->size = size;
  n->body = reinterpret_cast<uint8_t*>(n + 1);
  return n;
}

// Adds at the end of the list, so children stay in the order they were appended and insDirectory
// reports them in that order. The node must not be in another list, as its next pointer is
// overwritten.
void vxjSimAppend(Node* dir, Node* node) noexcept {
  node->parent = dir;
  node->next = nullptr;
  Node** link = &dir->child;
  while (*link != nullptr) link = &(*link)->next;
  *link = node;
}

namespace {
// Frees a whole sibling list with everything under it. Recursion goes only downwards, so its depth
// follows the depth of the tree and not the number of files in a directory.
void freeBelow(Node* n) {
  while (n != nullptr) {
    // The link has to be read before the node that holds it is freed.
    Node* next = n->next;
    freeBelow(n->child);
    vxFreeMemory(n);
    n = next;
  }
}
}  // namespace

// Unlinks the node from its parent, then frees it and its subtree. It does not touch curDir or
// curFile, so the caller must reset them if they point into what is freed.
void vxjSimFreeNode(Node* node) noexcept {
  if (node == nullptr) return;
  if (node->parent != nullptr) {
    for (Node** link = &node->parent->child; *link != nullptr; link = &(*link)->next) {
      if (*link == node) {
        *link = node->next;
        break;
      }
    }
  }
  // Starts at the child and not at the node, because freeBelow also follows next and would take
  // the node's siblings with it.
  freeBelow(node->child);
  vxFreeMemory(node);
}

// Searches direct children only. Files and objects have separate id spaces: an object with the
// same id is passed over here, and a file is passed over in vxjSimFindObject.
Node* vxjSimFindFile(Node* dir, uint16_t id) noexcept {
  if (dir == nullptr) return nullptr;
  for (Node* n = dir->child; n != nullptr; n = n->next)
    if (!n->object && n->id == id) return n;
  return nullptr;
}

Node* vxjSimFindObject(Node* dir, uint16_t id) noexcept {
  if (dir == nullptr) return nullptr;
  for (Node* n = dir->child; n != nullptr; n = n->next)
    if (n->object && n->id == id) return n;
  return nullptr;
}

// Looks among the children of node first and then of each parent up to the root, so an object near
// the start hides one with the same id further up.
Node* vxjSimBackTrack(Node* node, uint16_t id) noexcept {
  for (Node* d = node; d != nullptr; d = d->parent) {
    Node* o = vxjSimFindObject(d, id);
    if (o != nullptr) return o;
  }
  return nullptr;
}

// Visits a node before its children. The callback must not free the node, because its child list
// is read afterwards. A null root is simply an empty walk.
void vxjSimCardTree(Node* node, void (*fn)(Node*, void*), void* arg) noexcept {
  if (node == nullptr) return;
  fn(node, arg);
  for (Node* c = node->child; c != nullptr; c = c->next) vxjSimCardTree(c, fn, arg);
}

// Makes a directory current, or a file together with the directory that holds it. Tests lose their
// granted state only when the directory changes; moving between files of one directory keeps it.
void selectNode(VxjSimContext* s, Node* node) noexcept {
  if (node == nullptr) return;
  Node* newDir = node->directory ? node : node->parent;
  if (node->directory) {
    if (node == s->curDir && s->curFile == nullptr) return;
    // Choosing a directory drops the selected file, even when the directory itself stays the same.
    s->curFile = nullptr;
  } else {
    if (node == s->curFile) return;
    s->curFile = node;
  }
  if (newDir != s->curDir) {
    s->curDir = newDir;
    vxjSimCardTree(s->root, clearGrantedOffPath, newDir);
  }
}

// The root has no parent, so vxjSimFreeNode skips the unlinking. All three pointers are cleared
// because they would otherwise point to freed nodes.
void eraseTree(VxjSimContext* s) noexcept {
  vxjSimFreeNode(s->root);
  s->root = nullptr;
  s->curDir = nullptr;
  s->curFile = nullptr;
}

// ---- access control --------------------------------------------------------

bool vxjSimAuthenticated(Node* o) noexcept {
  // Returns false for null and for anything that is not a test object, so callers can pass a
  // lookup result directly.
  if (o == nullptr || !o->object || o->cls != CLASS_TEST) return false;
  if (o->type == TYPE_MAC3) return o->granted != 0;
  if (o->type != TYPE_LOGICAL || o->size < 3) return false;
  // Operands are looked up from the directory of the logical test upwards. Their own granted flag
  // is read instead of calling vxjSimAuthenticated again, so a test that names itself cannot cause
  // endless recursion.
  auto counts = [&](uint8_t id) {
    Node* t = vxjSimBackTrack(o->parent, id);
    return t != nullptr && t->granted != 0;
  };
  const bool a = counts(o->body[0]);
  const bool b = counts(o->body[1]);
  // The first two body bytes are the ids of the operands, the third the operator: 05 06 FF holds
  // when test 5 or test 6 is granted, any other third byte requires both.
  return o->body[2] == 0xFF ? (a || b) : (a && b);
}

// The callers fix what a position stands for: 0 creating in a directory or reading a file, 1
// deleting a file or erasing the tree, 2 updating, 3 resizing, 4 changing the conditions. A
// successful check may use up one of the test's uses, so call it once per operation.
uint16_t vxjSimCheckAC(VxjSimContext*, Node* node, int position) noexcept {
  if (node == nullptr || position < 0 || position > 7) return SW_ACCESS;
  const uint8_t ac = node->ac[position];
  if (ac == 0x00) return SW_OK;
  if (ac == 0xFF) return SW_ACCESS;
  Node* test = nullptr;
  // A directory's condition is looked up among its own children first, a file's among its
  // siblings. The search ends at the nearest test with the id; if that one is not satisfied, a
  // granted one higher up does not help.
  for (Node* d = node->directory ? node : node->parent; d != nullptr && test == nullptr; d = d->parent)
    for (Node* c = d->child; c != nullptr; c = c->next)
      if (c->object && c->id == ac && c->cls == CLASS_TEST) {
        test = c;
        break;
      }
  if (test == nullptr || !vxjSimAuthenticated(test)) return SW_ACCESS;
  // usesPerAuth of 0 means no limit. With a limit of 2, two checks pass and the third is refused.
  if (test->usesPerAuth != 0) {
    if (test->usesLeft == 0) return SW_ACCESS;
    --test->usesLeft;
  }
  return SW_OK;
}

// ---- file instructions -----------------------------------------------------

uint16_t insSelectFile(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.P2 != 0x0C && c.P2 != 0x04) return SW_P1P2;
  if (c.P1 != 0 && c.P1 != 1 && c.P1 != 2 && c.P1 != 3 && c.P1 != 8 && c.P1 != 9) return SW_P1P2;
  if (s->root == nullptr) return SW_TREE_STATE;
  Node* target = nullptr;
  switch (c.P1) {
    case 0:
      if (c.Lc != 0 && c.Lc != 2) return SW_BAD_DATA;
      target = s->root;
      break;
    case 1:
    case 2: {
      if (c.Lc != 2) return SW_BAD_DATA;
      const uint16_t id = uint16_t((c.data[0] << 8) | c.data[1]);
      Node* n = vxjSimFindFile(s->curDir, id);
      // P1 1 accepts only a directory and P1 2 only a file; the wrong kind is answered as if
      // nothing were there.
      if (n == nullptr || (c.P1 == 1) != (n->directory != 0)) return SW_FILE_NOT_FOUND;
      target = n;
      break;
    }
    case 3:
      if (c.Lc != 0) return SW_BAD_DATA;
      // The root has no parent to go up to.
      if (s->curDir == nullptr || s->curDir->parent == nullptr) return SW_FILE_NOT_FOUND;
      target = s->curDir->parent;
      break;
    default: {  // 8: path from the master file, 9: from the current directory
      if (c.Lc == 0 || (c.Lc & 1) != 0) return SW_BAD_DATA;
      Node* n = c.P1 == 8 ? s->root : s->curDir;
      // Each pair of bytes is one step down, so 50 00 50 01 enters 5000 and looks for 5001 in it.
      // The last step may be a directory or a file.
      for (int i = 0; i < c.Lc; i += 2) {
        const uint16_t id = uint16_t((c.data[i] << 8) | c.data[i + 1]);
        n = vxjSimFindFile(n, id);
        if (n == nullptr) return SW_FILE_NOT_FOUND;
      }
      target = n;
      break;
    }
  }
  // The selection changes only here, after all checks, so a refused command leaves the old one in
  // place.
  selectNode(s, target);
  if (c.P2 == 0x04) {
    const uint8_t type = target->directory ? 1 : 2;
    outTlv(s, 0x01, &type, 1);
    const uint8_t id[2] = {uint8_t(target->id >> 8), uint8_t(target->id)};
    outTlv(s, 0x02, id, 2);
    const uint8_t size[2] = {uint8_t(target->size >> 8), uint8_t(target->size)};
    outTlv(s, 0x03, size, 2);
    outTlv(s, 0x04, target->ac, 8);
    outTlv(s, 0x05, target->sm, 16);
  }
  return SW_OK;
}

uint16_t insDirectory(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x80) return SW_CLA;
  if (c.P1 > 2 || c.P2 != 0) return SW_P1P2;
  if (!vxjSimTlvCheckCommand(s)) return SW_BAD_DATA;
  uint16_t skip = 0;
  if (!optWord(s, 0x09, 0, &skip)) return SW_BAD_DATA;
  if (s->root == nullptr) return SW_TREE_STATE;
  // Five bytes of the answer are taken: tag and length of the list, and three for the flag that
  // follows. Le 20 leaves (20 - 5) / 2 = 7 ids.
  const int room = s->apdu.le >= 5 ? (s->apdu.le - 5) / 2 : 0;
  auto matches = [&](const Node* n) {
    if (n->object) return false;
    if (c.P1 == 1 && !n->directory) return false;
    if (c.P1 == 2 && n->directory) return false;
    return true;
  };
  int total = 0;
  for (Node* n = s->curDir->child; n != nullptr; n = n->next)
    if (matches(n)) ++total;
  // With 5 matches, skip 2 and room for 2 ids, 3 remain, count is cut to 2 and more is set, so the
  // host can ask again with skip 4.
  int count = total > skip ? total - skip : 0;
  bool more = false;
  if (count > room) {
    count = room;
    more = true;
  }
  outByte(s, 0x0A);
  outByte(s, s->apdu.le >= 2 ? uint8_t(2 * count) : 0);
  int seen = 0, written = 0;
  for (Node* n = s->curDir->child; n != nullptr && written < count; n = n->next) {
    // The order of the conditions matters: seen counts matching nodes only, so skip refers to the
    // filtered list and not to all children.
    if (!matches(n) || seen++ < skip) continue;
    outWord(s, n->id);
    ++written;
  }
  const uint8_t flag = more ? 1 : 0;
  outTlv(s, 0x0B, &flag, 1);
  return SW_OK;
}

uint16_t insCreateFile(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x80) return SW_CLA;
  if (c.P1 > 1 || c.P2 != 0) return SW_P1P2;
  if (s->root == nullptr) return SW_TREE_STATE;
  if (s->curDir == nullptr) return SW_NOT_SELECTED;
  // The keys come from the directory that will hold the new file, as the file has no node yet.
  uint16_t sw = vxjSimSecureMessage_in(s, s->curDir, 4, 6, 5, -1);
  if (sw != SW_OK) return sw;
  if (!vxjSimTlvCheckCommand(s)) return SW_BAD_DATA;
  const uint8_t *pType, *pId, *pAc = nullptr, *pSm = nullptr, *pInit = nullptr;
  int nType, nId, nAc = 0, nSm = 0, nInit = 0;
  if (!findTlv(s, 0x01, &pType, &nType) || nType != 1 || (pType[0] != 1 && pType[0] != 2)) return SW_BAD_DATA;
  const bool dir = pType[0] == 1;
  if (!findTlv(s, 0x02, &pId, &nId) || nId != 2) return SW_BAD_DATA;
  const uint16_t id = uint16_t((pId[0] << 8) | pId[1]);
  // 3F00 is the id insFormat gives the root.
  if (id == 0x0000 || id == 0xFFFF || id == 0x3F00) return SW_BAD_DATA;
  uint16_t size = 0;
  if (!optWord(s, 0x03, 0, &size)) return SW_BAD_DATA;
  if (findTlv(s, 0x04, &pAc, &nAc) && !acShapeOk(pAc, nAc, 5)) return SW_BAD_DATA;
  if (findTlv(s, 0x05, &pSm, &nSm) && !smShapeOk(pSm, nSm, dir ? 14 : 13)) return SW_BAD_DATA;
  // Initial content is for files only and may be shorter than the file; the remainder stays zero
  // from vxjSimAllocNode.
  if (findTlv(s, 0x10, &pInit, &nInit) && (dir || nInit > size)) return SW_BAD_DATA;
  // The new directory would lie one level below the current one, so the deepest possible directory
  // has depth MAX_TREE_DEPTH.
  if (dir && depthOf(s->curDir) >= MAX_TREE_DEPTH) return SW_BAD_DATA;
  sw = vxjSimCheckAC(s, s->curDir, 0);
  if (sw != SW_OK) return sw;
  if (vxjSimFindFile(s->curDir, id) != nullptr) return SW_EXISTS;
  // A file that does not fit into what the card has left is refused.
  if (!fits(s, uint32_t(size) + 16u)) return SW_NO_ROOM;
  Node* n = vxjSimAllocNode(size);
  if (n == nullptr) return SW_UNSUPPORTED;
  n->id = id;
  n->directory = dir ? 1 : 0;
  // A shorter array leaves the remaining positions at FF, that is, never.
  if (pAc != nullptr) std::memcpy(n->ac, pAc, size_t(nAc));
  if (pSm != nullptr) std::memcpy(n->sm, pSm, size_t(nSm));
  if (pInit != nullptr) std::memcpy(n->body, pInit, size_t(nInit));
  vxjSimAppend(s->curDir, n);
  if (c.P1 == 1) {
    if (dir) {
      s->curDir = n;  // entering a child keeps every parent on the path
      s->curFile = nullptr;
    } else {
      s->curFile = n;
    }
  }
  return SW_OK;
}

uint16_t insDeleteFile(VxjSimContext* s) noexcept {
  VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x00) return SW_CLA;
  if (c.P1 != 0 || c.P2 != 0) return SW_P1P2;
  if (s->root == nullptr) return SW_TREE_STATE;
  const uint8_t* p = c.data;
  int n = c.Lc;
  if (c.sm) {
    // The plain id is the value of the first TLV (tag 0x32) of the
    // protected data.
    if (n < 2 || c.data[0] != 0x32) return SW_FILE_NOT_FOUND;
    if (!findTlvIn(c.data, c.Lc, 0x32, &p, &n)) return SW_BAD_DATA;
  }
  if (n < 2) return SW_FILE_NOT_FOUND;
  const uint16_t id = uint16_t((p[0] << 8) | p[1]);
  // The id is read and the node found before the secure messaging is processed, because the node
  // to be deleted supplies its own key references.
  Node* node = vxjSimFindFile(s->curDir, id);
  if (node == nullptr) return SW_FILE_NOT_FOUND;
  uint16_t sw = vxjSimSecureMessage_in(s, node, 2, -1, 3, -1);
  if (sw != SW_OK) return sw;
  if (c.Lc != 2) return SW_WRONG_LENGTH;
  sw = vxjSimCheckAC(s, node, 1);
  if (sw != SW_OK) return sw;
  // Only a directory without files or subdirectories can go. Objects do not block it and are freed
  // along with it.
  for (Node* ch = node->child; ch != nullptr; ch = ch->next)
    if (!ch->object) return SW_NO_CHALLENGE;
  // The node is a child of the current directory, so curDir cannot point to it, but curFile can.
  if (node == s->curFile) s->curFile = nullptr;
  vxjSimFreeNode(node);
  return SW_OK;
}

uint16_t insReadBinary(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x80) return SW_CLA;
  if (c.P1 != 0 || c.P2 != 0) return SW_P1P2;
  if (s->root == nullptr) return SW_TREE_STATE;
  Node* f = s->curFile;
  if (f == nullptr) return SW_NOT_SELECTED;
  uint16_t sw = vxjSimSecureMessage_in(s, f, 4, 6, 5, 7);
  if (sw != SW_OK) return sw;
  if (!vxjSimTlvCheckCommand(s)) return SW_BAD_DATA;
  uint16_t offset = 0;
  if (!optWord(s, 0x0E, 0, &offset)) return SW_BAD_DATA;
  sw = vxjSimCheckAC(s, f, 0);
  if (sw != SW_OK) return sw;
  // An offset equal to the size is allowed and gives an empty answer.
  if (offset > f->size) return SW_OUTSIDE;
  int n = f->size - offset;
  // The answer is cut to what the host asked for: 100 bytes, offset 90 and Le 20 give 10 bytes.
  if (n > s->apdu.le) n = s->apdu.le;
  out(s, f->body + offset, n);
  return SW_OK;
}

uint16_t insUpdateBinary(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x80) return SW_CLA;
  if (c.P1 != 0 || c.P2 != 0) return SW_P1P2;
  if (s->root == nullptr) return SW_TREE_STATE;
  Node* f = s->curFile;
  if (f == nullptr) return SW_NOT_SELECTED;
  uint16_t sw = vxjSimSecureMessage_in(s, f, 8, 10, 9, -1);
  if (sw != SW_OK) return sw;
  if (!vxjSimTlvCheckCommand(s)) return SW_BAD_DATA;
  const uint8_t* p;
  int n;
  if (!findTlv(s, 0x10, &p, &n)) return SW_BAD_DATA;
  uint16_t offset = 0;
  if (!optWord(s, 0x0E, 0, &offset)) return SW_BAD_DATA;
  sw = vxjSimCheckAC(s, f, 2);
  if (sw != SW_OK) return sw;
  // Added as int so that a large offset cannot wrap round in 16 bits. A write that would pass the
  // end is refused whole; updating never enlarges a file.
  if (int(offset) + n > f->size) return SW_OUTSIDE;
  std::memmove(f->body + offset, p, size_t(n));
  return SW_OK;
}

uint16_t insResizeBinary(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x80) return SW_CLA;
  if (c.P1 > 1 || c.P2 != 0) return SW_P1P2;
  if (s->root == nullptr) return SW_TREE_STATE;
  Node* f = s->curFile;
  if (f == nullptr) return SW_NOT_SELECTED;
  uint16_t sw = vxjSimSecureMessage_in(s, f, 11, -1, 12, -1);
  if (sw != SW_OK) return sw;
  if (!vxjSimTlvCheckCommand(s)) return SW_BAD_DATA;
  const uint8_t* p;
  int n;
  if (!findTlv(s, 0x03, &p, &n) || n != 2) return SW_BAD_DATA;
  const uint16_t size = uint16_t((p[0] << 8) | p[1]);
  if (size == 0) return SW_BAD_DATA;
  sw = vxjSimCheckAC(s, f, 3);
  if (sw != SW_OK) return sw;
  // Only the growth counts, since the old body and the header are already in the sum. Shrinking
  // needs no check.
  if (size > f->size && !fits(s, uint32_t(size - f->size))) return SW_NO_ROOM;
  Node* nf = vxjSimAllocNode(size);
  if (nf == nullptr) return SW_UNSUPPORTED;
  nf->id = f->id;
  std::memcpy(nf->ac, f->ac, sizeof nf->ac);
  // Copies the shorter of the two lengths: from 100 to 60 the last 40 bytes are lost, from 60 to
  // 100 the last 40 are zero.
  std::memcpy(nf->body, f->body, size_t(size < f->size ? size : f->size));
  // The parent must be read before the old node is freed. The resized file goes to the end of the
  // directory's list, so its place in insDirectory changes.
  Node* dir = f->parent;
  vxjSimFreeNode(f);
  vxjSimAppend(dir, nf);
  // The old pointer was freed above, so the selection has to move to the new node.
  s->curFile = nf;
  return SW_OK;
}

uint16_t insAdminFile(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x80) return SW_CLA;
  if (c.P1 != 0 || c.P2 != 0) return SW_P1P2;
  if (s->root == nullptr) return SW_TREE_STATE;
  // A selected file takes precedence; the directory is the target only when no file is selected.
  Node* t = s->curFile != nullptr ? s->curFile : s->curDir;
  if (t == nullptr) return SW_NOT_SELECTED;
  uint16_t sw = vxjSimSecureMessage_in(s, t, 0, -1, 1, -1);
  if (sw != SW_OK) return sw;
  if (!vxjSimTlvCheckCommand(s)) return SW_BAD_DATA;
  const uint8_t *pAc = nullptr, *pSm = nullptr;
  int nAc = 0, nSm = 0;
  const bool hasAc = findTlv(s, 0x04, &pAc, &nAc);
  const bool hasSm = findTlv(s, 0x05, &pSm, &nSm);
  if (!hasAc && !hasSm) return SW_BAD_DATA;
  if (hasAc && !acShapeOk(pAc, nAc, 5)) return SW_BAD_DATA;
  if (hasSm && !smShapeOk(pSm, nSm, 14)) return SW_BAD_DATA;
  sw = vxjSimCheckAC(s, t, 4);
  if (sw != SW_OK) return sw;
  if (hasAc) {
    // The new array replaces the old one completely: positions it does not give become FF and do
    // not keep their former condition.
    std::memset(t->ac, 0xFF, sizeof t->ac);
    std::memcpy(t->ac, pAc, size_t(nAc));
  }
  if (hasSm) {
    // Positions not given name no key (0), as the host sends the array
    // without its trailing zeros.
    std::memset(t->sm, 0, sizeof t->sm);
    std::memcpy(t->sm, pSm, size_t(nSm));
  }
  return SW_OK;
}

uint16_t insFormat(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x80) return SW_CLA;
  if (c.P1 != 0 || c.P2 != 0) return SW_P1P2;
  if (!vxjSimTlvCheckCommand(s)) return SW_BAD_DATA;
  const uint8_t *pAc = nullptr, *pSm = nullptr;
  int nAc = 0, nSm = 0;
  if (findTlv(s, 0x04, &pAc, &nAc) && nAc > 8) return SW_BAD_DATA;
  if (findTlv(s, 0x05, &pSm, &nSm) && nSm > 16) return SW_BAD_DATA;
  // Formatting works only on a card without a tree; an existing one must first go through
  // insEraseFiles.
  if (s->root != nullptr) return SW_TREE_STATE;
  uint16_t sw = checkMAC(s);
  if (sw != SW_OK) return sw;
  Node* mf = vxjSimAllocNode(0);
  if (mf == nullptr) return SW_UNSUPPORTED;
  mf->id = 0x3F00;
  mf->directory = 1;
  // Without tag 0x04 all conditions stay FF, and insCreateFile then refuses to create anything in
  // the root.
  if (pAc != nullptr) std::memcpy(mf->ac, pAc, size_t(nAc));
  if (pSm != nullptr) std::memcpy(mf->sm, pSm, size_t(nSm));
  s->root = mf;
  s->curDir = mf;
  s->curFile = nullptr;
  return SW_OK;
}

uint16_t insEraseFiles(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x80) return SW_CLA;
  if (c.P1 != 0 || c.P2 != 0) return SW_P1P2;
  if (!vxjSimTlvCheckCommand(s)) return SW_BAD_DATA;
  if (s->root == nullptr) return SW_TREE_STATE;
  // Erasing is accepted only from the root directory, though a file in it may be selected.
  if (s->curDir != s->root) return SW_NO_CHALLENGE;
  uint16_t sw = vxjSimCheckAC(s, s->root, 1);
  if (sw != SW_OK) return sw;
  sw = checkMAC(s);
  if (sw != SW_OK) return sw;
  eraseTree(s);
  return SW_OK;
}

uint16_t insPutVolatileData(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x80) return SW_CLA;
  if (c.P1 != 0 || c.P2 != 0) return SW_P1P2;
  if (!vxjSimTlvCheckCommand(s)) return SW_BAD_DATA;
  const uint8_t* p;
  int n;
  if (!findTlv(s, 0x10, &p, &n)) return SW_BAD_DATA;
  uint8_t* copy = nullptr;
  if (n > 0) {
    // The copy is made before the old data is released, so a failed allocation leaves the former
    // contents intact. An empty value clears the data.
    copy = static_cast<uint8_t*>(vxAllocateMemory(n));
    if (copy == nullptr) return SW_UNSUPPORTED;
    std::memcpy(copy, p, size_t(n));
  }
  vxFreeMemory(s->volatileData);
  s->volatileData = copy;
  s->volatileLen = uint32_t(n);
  return SW_OK;
}

uint16_t insGetVolatileData(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.CLA != 0x80) return SW_CLA;
  if (c.P1 != 0 || c.P2 != 0) return SW_P1P2;
  outTlv(s, 0x10, s->volatileData, int(s->volatileLen));
  return SW_OK;
}

namespace {

// Both arrays are indexed by the test id, which is why collectTests skips ids above FF.
struct TestList {
  uint8_t seen[256];
  uint8_t listed[256];
  bool grantedOnly;
};

// Writes the ids of the tests reachable from the current directory as one TLV, in ascending order
// whatever their place in the tree.
void collectTests(VxjSimContext* s, bool grantedOnly, uint8_t tag) {
  TestList l{};
  l.grantedOnly = grantedOnly;
  for (Node* d = s->curDir; d != nullptr; d = d->parent)
    for (Node* n = d->child; n != nullptr; n = n->next) {
      if (!n->object || n->cls != CLASS_TEST || n->id > 0xFF || l.seen[n->id]) continue;
      // Marked before the granted state is looked at: if the near test 5 is not granted, a granted
      // test 5 higher up is not listed either, in line with the search in vxjSimCheckAC.
      l.seen[n->id] = 1;  // the nearest one decides
      if (!grantedOnly || n->granted) l.listed[n->id] = 1;
    }
  uint8_t ids[256];
  int count = 0;
  for (int i = 0; i < 256; ++i)
    if (l.listed[i]) ids[count++] = uint8_t(i);
  outByte(s, tag);
  outByte(s, uint8_t(count));
  out(s, ids, count);
}

}  // namespace

uint16_t insGetData(VxjSimContext* s) noexcept {
  const VxjSimCommand& c = s->cmd;
  if (c.P1 != 1 || c.P2 < 0x07 || c.P2 > 0x31) return SW_P1P2;
  switch (c.P2) {
    case 0x07: {
      // The size is exact: eleven entries with two bytes of header each and 53 bytes of values
      // make 75. The lambda below does not check the bounds, so a new entry needs a larger buffer.
      uint8_t cb[0x4B];
      uint8_t* p = cb;
      auto tlv = [&](uint8_t tag, const uint8_t* v, int n) {
        *p++ = tag;
        *p++ = uint8_t(n);
        std::memcpy(p, v, size_t(n));
        p += n;
      };
      tlv(0x01, s->serial, 4);
      tlv(0x02, s->serial + 4, 2);
      const uint8_t hw[4] = {0, 0, 0, 1}, date[4] = {0, 0, 0, 0}, one[1] = {1}, model[2] = {0, 1}, zero[1] = {0};
      tlv(0x03, hw, 4);
      tlv(0x04, date, 4);
      tlv(0x05, one, 1);
      tlv(0x06, model, 2);
      uint8_t name[32] = {};
      std::memcpy(name, kProductName, sizeof kProductName - 1);
      tlv(0x07, name, 32);
      tlv(0x08, zero, 1);
      tlv(0x09, zero, 1);
      tlv(0x0A, zero, 1);
      tlv(0x0B, one, 1);
      outTlv(s, 0x07, cb, int(p - cb));
      return SW_OK;
    }
    case 0x08: {
      if (s->root == nullptr) return SW_TREE_STATE;
      const Node* chain[MAX_TREE_DEPTH + 1];
      int depth = 0;
      // Collected from the current directory upwards and written out in reverse, without the root.
      // In directory 5001 inside 5000 the answer is 50 00 50 01, the form insSelectFile takes with
      // P1 8; in the root it is empty.
      for (const Node* n = s->curDir; n != nullptr && n != s->root && depth < MAX_TREE_DEPTH + 1; n = n->parent)
        chain[depth++] = n;
      uint8_t path[2 * (MAX_TREE_DEPTH + 1)];
      int len = 0;
      for (int i = depth - 1; i >= 0; --i) {
        path[len++] = uint8_t(chain[i]->id >> 8);
        path[len++] = uint8_t(chain[i]->id);
      }
      outTlv(s, 0x08, path, len);
      return SW_OK;
    }
    case 0x0C: {
      if (s->root == nullptr) return SW_TREE_STATE;
      // The same precedence as in insAdminFile: the selected file if there is one, else the
      // current directory.
      const Node* n = s->curFile != nullptr ? s->curFile : s->curDir;
      const uint8_t v[3] = {uint8_t(n->directory ? 1 : 2), uint8_t(n->id >> 8), uint8_t(n->id)};
      outTlv(s, 0x0C, v, 3);
      return SW_OK;
    }
    case 0x11: {
      const uint8_t v[4] = {1, 1, 0, 0};
      outTlv(s, 0x11, v, 4);
      return SW_OK;
    }
    case 0x12: {
      const uint8_t v[4] = {3, 4, 5, 7};
      outTlv(s, 0x12, v, 4);
      return SW_OK;
    }
    case 0x13: {
      const uint8_t v[2] = {uint8_t(s->memorySize >> 8), uint8_t(s->memorySize)};
      outTlv(s, 0x13, v, 2);
      return SW_OK;
    }
    case 0x14: {
      uint32_t used = 0;
      vxjSimCardTree(s->root, memoryUsed, &used);
      // Stops at 0 so that the unsigned subtraction cannot wrap. Without a tree nothing is used
      // and the whole memory counts as free.
      const uint32_t freeMem = used >= s->memorySize ? 0 : s->memorySize - used;
      const uint8_t v[2] = {uint8_t(freeMem >> 8), uint8_t(freeMem)};
      outTlv(s, 0x14, v, 2);
      return SW_OK;
    }
    case 0x16: {
      const uint8_t v = s->root != nullptr ? 1 : 0;
      outTlv(s, 0x16, &v, 1);
      return SW_OK;
    }
    case 0x17: {
      const uint8_t v = 1;
      outTlv(s, 0x17, &v, 1);
      return SW_OK;
    }
    case 0x1B:
    case 0x20:
      if (s->root == nullptr) return SW_TREE_STATE;
      // P2 serves as the answer's tag as well; 0x1B lists all reachable tests, 0x20 only those
      // granted.
      collectTests(s, c.P2 == 0x20, c.P2);
      return SW_OK;
    case 0x2F: {
      const uint8_t v[2] = {uint8_t(s->maxDataLength >> 8), uint8_t(s->maxDataLength)};
      outTlv(s, 0x2F, v, 2);
      return SW_OK;
    }
    case 0x31: {
      static const uint8_t aid[7] = {0xA0, 0x00, 0x00, 0x0B, 0x7C, 0x02, 0x02};
      outTlv(s, 0x31, aid, 7);
      return SW_OK;
    }
    default:
      return SW_P1P2;
  }
}

}  // namespace vxjsim

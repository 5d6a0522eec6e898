// ReadEXEVersionData over a version block: the input is the block that
// GetFileVersionInfoW would have copied out of an executable, and the fake
// below answers the reader's queries by walking it the way VerQueryValueW
// does.
//
// The block is a tree of nodes, each
//   WORD wLength        bytes of the node, children included
//   WORD wValueLength   characters of a text value, bytes of a binary one
//   WORD wType          1 text, 0 binary
//   WCHAR szKey[]       zero-terminated
//   padding to a 4-byte boundary, the value, padding, the children
// where every offset is aligned relative to the block's start. A sub-block
// such as \StringFileInfo\080404b0\CompanyName names one key per level,
// compared without regard to case.
//
// The fake never reads outside the block or outside a node's declared
// length, so a fault the sanitizers report is the reader's. Like the system,
// it reports the value's declared length as it stands: that length is
// untrusted input the reader must not follow past the block.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "common/version.h"
#include "platform/os/error.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using kivrun::os::Bytes;

struct Node {
  std::size_t begin = 0;  // offsets into the block
  std::size_t end = 0;    // begin + wLength, within the parent
  std::u16string key;
  std::uint16_t valueLength = 0;
  bool text = false;
  std::size_t value = 0;     // where the value starts: 4-aligned, within the block
  std::size_t children = 0;  // where the first child starts (<= end)
};

std::uint16_t Word(const Bytes& block, std::size_t at) {
  return static_cast<std::uint16_t>(block[at] | block[at + 1] << 8);
}

std::size_t Align4(std::size_t at) { return (at + 3) & ~std::size_t{3}; }

// The node at `begin`, which must lie within [begin, limit); nullopt when its
// header, key or length does not fit there.
std::optional<Node> NodeAt(const Bytes& block, std::size_t begin, std::size_t limit) {
  if (limit > block.size() || begin + 6 > limit) return std::nullopt;
  Node node;
  node.begin = begin;
  const std::uint16_t length = Word(block, begin);
  if (length < 6 || length > limit - begin) return std::nullopt;
  node.end = begin + length;
  node.valueLength = Word(block, begin + 2);
  node.text = Word(block, begin + 4) == 1;
  std::size_t at = begin + 6;
  for (;; at += 2) {
    if (at + 2 > node.end) return std::nullopt;
    const std::uint16_t c = Word(block, at);
    if (c == 0) break;
    node.key.push_back(static_cast<char16_t>(c));
  }
  // The system points at the aligned place after the key even when the
  // node's length ends before it; past the block the fake will not point.
  node.value = Align4(at + 2);
  if (node.value > block.size()) return std::nullopt;
  const std::size_t valueBytes = node.text ? std::size_t{node.valueLength} * 2 : node.valueLength;
  node.children = std::min(Align4(node.value + valueBytes), node.end);  // none when past the end
  return node;
}

char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool SameKey(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

class BlockVersionInfo final : public kivrun::os::VersionInfo {
 public:
  explicit BlockVersionInfo(std::string_view bytes) : bytes_(bytes) {}

  std::uint32_t InfoSize(const std::u16string&) override {
    if (bytes_.empty()) kivrun::os::SetLastError(1813);  // no version resource
    return static_cast<std::uint32_t>(bytes_.size());
  }
  bool Info(const std::u16string&, Bytes& block) override {
    FUZZ_CHECK(block.size() == bytes_.size());  // sized by InfoSize, as the system requires
    std::memcpy(block.data(), bytes_.data(), bytes_.size());
    return true;
  }
  bool Query(const Bytes& block, const std::u16string& subBlock, const void*& value, std::uint32_t& length) override {
    std::optional<Node> node = NodeAt(block, 0, block.size());
    if (!node) return Fail();
    for (std::size_t at = 0; at < subBlock.size();) {
      std::size_t next = subBlock.find(u'\\', at);
      if (next == std::u16string::npos) next = subBlock.size();
      const std::u16string_view name = std::u16string_view(subBlock).substr(at, next - at);
      at = next + 1;
      if (name.empty()) continue;
      std::optional<Node> found;
      for (std::size_t child = node->children; child < node->end;) {
        const std::optional<Node> c = NodeAt(block, child, node->end);
        if (!c) break;
        if (SameKey(c->key, name)) {
          found = c;
          break;
        }
        child = Align4(c->end);
      }
      if (!found) return Fail();
      node = found;
    }
    value = block.data() + node->value;
    length = node->valueLength;
    return true;
  }

 private:
  static bool Fail() {
    kivrun::os::SetLastError(1813);
    return false;
  }

  std::string_view bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BlockVersionInfo versions(kivrun::fuzz::Bytes(data, size));
  kivrun::common::TEXEVersionData read;
  try {
    kivrun::common::ReadEXEVersionData(versions, u"C:\\Quarvo\\Quarvo.exe", read);
  } catch (const kivrun::Error& e) {
    FUZZ_CHECK(!e.Message().empty());
  }
  return 0;
}

// A small ZIP writer for archives the tools will not make: odd names, DOS
// attributes and times, and archives to damage at a known offset.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kivrun::testing {

// One entry to write. BuildZip puts the same name, flags, method, CRC, sizes and DOS time and date
// into both the local and the central header, so a test that wants the two to disagree patches one
// of them afterwards through BuiltZip's offsets.
struct ZipItem {
  std::string name{};  // raw bytes, as stored
  std::string data{};
  bool deflate = false;
  std::uint16_t flags = 0;
  // Written only into the central header. The local header's version field always gets 20.
  std::uint16_t versionMadeBy = 20;  // made on DOS (host 0), format 2.0
  std::uint32_t externalAttributes = 0;
  std::uint16_t dosTime = 0;
  // The DOS date packs the years since 1980 into bits 9 to 15, the month into bits 5 to 8 and the
  // day into bits 0 to 4: (41 << 9) | (1 << 5) | 1 = 21025 = 0x5221.
  std::uint16_t dosDate = (41 << 9) | (1 << 5) | 1;  // 2021-01-01
  // Goes into the central header only. The local header's extra length is always written as 0.
  std::string centralExtra{};
  // CRC and uncompressed size are still taken from data alone, so non-empty afterData leaves
  // trailing bytes inside the declared compressed size.
  std::string afterData{};  // bytes after the compressed data, counted in its size
};

// The archive's bytes together with the offsets recorded while writing them, each vector indexed
// in item order. Tests use these offsets to overwrite single header fields in place.
struct BuiltZip {
  std::string bytes;
  std::vector<std::size_t> local;    // offset of each local header
  std::vector<std::size_t> data;     // offset of each entry's data
  std::vector<std::size_t> central;  // offset of each central header
  std::size_t end = 0;               // offset of the end record

  // Little-endian overwrite of existing bytes with no bounds check, so at + 1 must be below
  // bytes.size().
  void Put16(std::size_t at, std::uint16_t v) {
    bytes[at] = static_cast<char>(v & 0xFF);
    bytes[at + 1] = static_cast<char>(v >> 8);
  }
  // Low half first: 0x12345678 lands as 78 56 34 12.
  void Put32(std::size_t at, std::uint32_t v) {
    Put16(at, static_cast<std::uint16_t>(v & 0xFFFF));
    Put16(at + 2, static_cast<std::uint16_t>(v >> 16));
  }
};

// Negative window bits make zlib write a raw deflate stream with no zlib header or trailer, which
// is the form ZIP method 8 stores. The output is sized by deflateBound, so the single Z_FINISH
// call has room for the whole stream, and it is then trimmed to total_out.
inline std::string RawDeflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// crc32 started from 0 gives the CRC-32 value that ZIP headers store.
inline std::uint32_t Crc32(const std::string& s) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Writes every local header followed by its data, then the central directory, then an end record
// with no archive comment. Sizes and offsets are cast to 32 bits and no ZIP64 records are written.
inline BuiltZip BuildZip(const std::vector<ZipItem>& items) {
  BuiltZip z;
  std::string& b = z.bytes;
  // Takes 32 bits but appends only the low 16, little-endian.
  auto u16 = [&](std::uint32_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>((v >> 8) & 0xFF);
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  std::vector<std::string> stored;
  for (const ZipItem& item : items) {
    // Kept so the central pass reuses each entry's compressed bytes and size without deflating
    // again.
    stored.push_back((item.deflate ? RawDeflate(item.data) : item.data) + item.afterData);
    z.local.push_back(b.size());
    u32(0x04034b50);
    u16(20);
    u16(item.flags);
    u16(item.deflate ? 8 : 0);
    u16(item.dosTime);
    u16(item.dosDate);
    u32(Crc32(item.data));
    u32(static_cast<std::uint32_t>(stored.back().size()));
    u32(static_cast<std::uint32_t>(item.data.size()));
    u16(static_cast<std::uint32_t>(item.name.size()));
    u16(0);
    b += item.name;
    z.data.push_back(b.size());
    b += stored.back();
  }
  // The directory's start, needed for the end record's size and offset fields.
  const std::size_t directory = b.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ZipItem& item = items[i];
    z.central.push_back(b.size());
    u32(0x02014b50);
    u16(item.versionMadeBy);
    u16(20);
    u16(item.flags);
    u16(item.deflate ? 8 : 0);
    u16(item.dosTime);
    u16(item.dosDate);
    u32(Crc32(item.data));
    u32(static_cast<std::uint32_t>(stored[i].size()));
    u32(static_cast<std::uint32_t>(item.data.size()));
    u16(static_cast<std::uint32_t>(item.name.size()));
    u16(static_cast<std::uint32_t>(item.centralExtra.size()));
    u16(0);  // comment
    u16(0);  // disk
    u16(0);  // internal attributes
    u32(item.externalAttributes);
    u32(static_cast<std::uint32_t>(z.local[i]));
    b += item.name;
    b += item.centralExtra;
  }
  // End record layout as the tests patch it: disk number at +4, the two entry counts at +8 and
  // +10, directory size at +12, directory offset at +16.
  z.end = b.size();
  u32(0x06054b50);
  u16(0);
  u16(0);
  u16(static_cast<std::uint32_t>(items.size()));
  u16(static_cast<std::uint32_t>(items.size()));
  u32(static_cast<std::uint32_t>(z.end - directory));
  u32(static_cast<std::uint32_t>(directory));
  u16(0);
  return z;
}

}  // namespace kivrun::testing

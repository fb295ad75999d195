#pragma once
// Test helpers for dnstap: the frames of a Frame Streams file as libfstrm's file reader gives
// them, and a decoder of dnstap.Dnstap written from the protobuf wire rules alone (tag, wire
// type, varint, length, fixed32), apart from the encoder under test.

#include <fstrm.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ozntest {

using Bytes = std::vector<uint8_t>;

// The data frames of the file at path, and the content type of its START frame; nullopt when
// the file cannot be read as Frame Streams.
struct FrameFile {
  std::string contentType;
  std::vector<Bytes> frames;
};

inline std::optional<FrameFile> readFrameFile(const std::string& path) {
  struct FileOptionsFree {
    void operator()(fstrm_file_options* o) const { fstrm_file_options_destroy(&o); }
  };
  struct ReaderFree {
    void operator()(fstrm_reader* r) const { fstrm_reader_destroy(&r); }
  };
  std::unique_ptr<fstrm_file_options, FileOptionsFree> fopt(fstrm_file_options_init());
  fstrm_file_options_set_file_path(fopt.get(), path.c_str());
  std::unique_ptr<fstrm_reader, ReaderFree> reader(fstrm_file_reader_init(fopt.get(), nullptr));
  if (!reader || fstrm_reader_open(reader.get()) != fstrm_res_success) return std::nullopt;
  FrameFile out;
  for (;;) {
    const uint8_t* data = nullptr;
    size_t len = 0;
    const fstrm_res res = fstrm_reader_read(reader.get(), &data, &len);
    if (res == fstrm_res_stop) break;
    if (res != fstrm_res_success) return std::nullopt;
    out.frames.emplace_back(data, data + len);
  }
  const fstrm_control* start = nullptr;
  if (fstrm_reader_get_control(reader.get(), FSTRM_CONTROL_START, &start) == fstrm_res_success &&
      start) {
    const uint8_t* type = nullptr;
    size_t typeLen = 0;
    if (fstrm_control_get_field_content_type(start, 0, &type, &typeLen) == fstrm_res_success)
      out.contentType.assign(reinterpret_cast<const char*>(type), typeLen);
  }
  return out;
}

// One protobuf message's fields: each field number with its values in order (varints and
// fixed32s as numbers, length-delimited fields as bytes).
struct Fields {
  std::map<uint32_t, std::vector<uint64_t>> numbers;
  std::map<uint32_t, std::vector<Bytes>> bytes;
  std::map<uint32_t, uint32_t> wireTypes;

  bool has(uint32_t field) const { return wireTypes.count(field) > 0; }
  uint64_t number(uint32_t field) const {
    auto it = numbers.find(field);
    return it == numbers.end() || it->second.size() != 1 ? ~uint64_t{0} : it->second[0];
  }
  Bytes data(uint32_t field) const {
    auto it = bytes.find(field);
    return it == bytes.end() || it->second.size() != 1 ? Bytes{} : it->second[0];
  }
  std::string text(uint32_t field) const {
    const Bytes b = data(field);
    return std::string(b.begin(), b.end());
  }
};

inline bool readVarint(std::span<const uint8_t> in, size_t& at, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= in.size()) return false;
    const uint8_t b = in[at++];
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// The fields of one message; nullopt on anything the wire rules do not allow here (a field
// number 0, a group, bytes past the end).
inline std::optional<Fields> parseFields(std::span<const uint8_t> in) {
  Fields f;
  size_t at = 0;
  while (at < in.size()) {
    uint64_t key = 0;
    if (!readVarint(in, at, key)) return std::nullopt;
    const uint32_t field = uint32_t(key >> 3);
    const uint32_t wire = uint32_t(key & 7);
    if (field == 0) return std::nullopt;
    f.wireTypes[field] = wire;
    if (wire == 0) {
      uint64_t v = 0;
      if (!readVarint(in, at, v)) return std::nullopt;
      f.numbers[field].push_back(v);
    } else if (wire == 2) {
      uint64_t len = 0;
      if (!readVarint(in, at, len) || len > in.size() - at) return std::nullopt;
      f.bytes[field].emplace_back(in.begin() + at, in.begin() + at + len);
      at += len;
    } else if (wire == 5) {
      if (in.size() - at < 4) return std::nullopt;
      uint64_t v = 0;
      for (int i = 0; i < 4; ++i)
        v |= uint64_t(in[at + i]) << (8 * i);
      at += 4;
      f.numbers[field].push_back(v);
    } else {
      return std::nullopt;
    }
  }
  return f;
}

// dnstap.Dnstap and its dnstap.Message, by field name.
struct Dnstap {
  Fields top;
  Fields message;
};

inline std::optional<Dnstap> parseDnstap(std::span<const uint8_t> in) {
  auto top = parseFields(in);
  if (!top) return std::nullopt;
  auto message = parseFields(top->data(14));
  if (!message) return std::nullopt;
  return Dnstap{*top, *message};
}

// Field numbers of dnstap.Dnstap and dnstap.Message.
namespace field {
inline constexpr uint32_t kIdentity = 1, kVersion = 2, kMessage = 14, kType = 15;
inline constexpr uint32_t kMsgType = 1, kFamily = 2, kProtocol = 3, kQueryAddress = 4,
                          kResponseAddress = 5, kQueryPort = 6, kResponsePort = 7,
                          kQueryTimeSec = 8, kQueryTimeNsec = 9, kQueryMessage = 10,
                          kResponseTimeSec = 12, kResponseTimeNsec = 13, kResponseMessage = 14;
}  // namespace field

// dnstap's enumerations.
inline constexpr uint64_t kAuthQuery = 1, kAuthResponse = 2;
inline constexpr uint64_t kInet = 1, kInet6 = 2;
inline constexpr uint64_t kUDP = 1, kTCP = 2;

}  // namespace ozntest

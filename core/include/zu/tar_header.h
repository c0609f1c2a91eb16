// Tar header encoding: the one place that knows the 512-byte header layout,
// numeric field forms, the checksum, PAX extended-header records, GNU
// long-name members and GNU sparse fields.
//
// Headers written here are GNU headers (magic "ustar " + version " " NUL),
// except PAX extended headers (magic "ustar" NUL + version "00"). Readers use
// the same field table and decoders, so every member written by this project
// goes through these functions.
//
// Numeric fields: octal digits, zero-padded, filling every byte of the field
// but the last, which stays NUL. A value too large for those digits (2^33 and
// more in a 12-byte field, 2^21 and more in an 8-byte field) is written in the
// GNU base-256 form: top bit of the first byte set, the value big-endian in
// the last eight bytes, zeros between.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/byte_sink.h"

namespace zu {

inline constexpr size_t kTarBlockSize = 512;
using TarBlock = std::array<uint8_t, kTarBlockSize>;

// A field of the header: byte offset and length.
struct TarField {
  size_t offset;
  size_t length;
};

// Fields shared by every header format.
inline constexpr TarField kTarName{0, 100};
inline constexpr TarField kTarMode{100, 8};
inline constexpr TarField kTarUid{108, 8};
inline constexpr TarField kTarGid{116, 8};
inline constexpr TarField kTarSize{124, 12};
inline constexpr TarField kTarMtime{136, 12};
inline constexpr TarField kTarChecksum{148, 8};
inline constexpr TarField kTarTypeflag{156, 1};
inline constexpr TarField kTarLinkname{157, 100};
inline constexpr TarField kTarMagic{257, 6};
inline constexpr TarField kTarVersion{263, 2};
inline constexpr TarField kTarUname{265, 32};
inline constexpr TarField kTarGname{297, 32};
inline constexpr TarField kTarDevMajor{329, 8};
inline constexpr TarField kTarDevMinor{337, 8};
// POSIX ustar only: path prefix joined before the name with "/".
inline constexpr TarField kTarUstarPrefix{345, 155};
// GNU only.
inline constexpr TarField kTarGnuAtime{345, 12};
inline constexpr TarField kTarGnuCtime{357, 12};
inline constexpr TarField kTarGnuOffset{369, 12};
inline constexpr TarField kTarGnuLongnames{381, 4};
inline constexpr size_t kTarGnuSparseOffset = 386;  // four slots of 24 bytes
inline constexpr size_t kTarGnuSparseRegions = 4;
inline constexpr TarField kTarGnuIsExtended{482, 1};
inline constexpr TarField kTarGnuRealSize{483, 12};

// Offset and length fields of GNU sparse slot `i` (0..3) in the main header.
inline constexpr TarField tar_gnu_sparse_offset_field(size_t i) {
  return {kTarGnuSparseOffset + 24 * i, 12};
}
inline constexpr TarField tar_gnu_sparse_length_field(size_t i) {
  return {kTarGnuSparseOffset + 24 * i + 12, 12};
}

// Type flags.
inline constexpr char kTarTypeRegular = '0';
inline constexpr char kTarTypeRegularOld = '\0';
inline constexpr char kTarTypeHardLink = '1';
inline constexpr char kTarTypeSymlink = '2';
inline constexpr char kTarTypeCharDevice = '3';
inline constexpr char kTarTypeBlockDevice = '4';
inline constexpr char kTarTypeDirectory = '5';
inline constexpr char kTarTypeFifo = '6';
inline constexpr char kTarTypeContiguous = '7';
inline constexpr char kTarTypePax = 'x';
inline constexpr char kTarTypePaxSolaris = 'X';  // read as 'x'
inline constexpr char kTarTypePaxGlobal = 'g';
inline constexpr char kTarTypeGnuLongName = 'L';
inline constexpr char kTarTypeGnuLongLink = 'K';
inline constexpr char kTarTypeGnuSparse = 'S';

// Name of the GNU long-name member that precedes a header whose name does
// not fit.
inline constexpr std::string_view kTarLongLinkName = "././@LongLink";

// x raised to the next multiple of 512.
inline constexpr uint64_t up512(uint64_t x) { return (x + 511) / 512 * 512; }

// ---- building and reading headers ----

// An all-zero header carrying only the GNU magic and version.
TarBlock gnu_header();
bool is_gnu_header(const TarBlock& h);
// True for POSIX ustar and PAX headers (magic "ustar" NUL, version "00").
bool is_ustar_header(const TarBlock& h);

// Writes `value` into a numeric field (octal, or base-256 when too large).
void set_numeric(TarBlock& h, TarField f, uint64_t value);
// Decodes a numeric field: octal digits (leading spaces allowed, ended by
// NUL, space or the field's end) or the positive base-256 form. Nothing when
// the field is empty, holds other characters, is negative or exceeds 64 bits.
std::optional<uint64_t> get_numeric(const TarBlock& h, TarField f);
// As get_numeric, also accepting negative values in the base-256 form (a
// first byte of 0xff, two's complement), as GNU tar writes times before 1970.
// Nothing when the value does not fit a signed 64-bit number.
std::optional<int64_t> get_signed_numeric(const TarBlock& h, TarField f);

// Bytes of a text field up to its first NUL (the whole field when none).
std::string get_text(const TarBlock& h, TarField f);
// Stores raw bytes into a text field, NUL-filling the rest. The caller
// guarantees they fit.
void set_raw_text(TarBlock& h, TarField f, std::string_view bytes);

inline char get_type(const TarBlock& h) { return static_cast<char>(h[kTarTypeflag.offset]); }

// True for the types that extract as a file with content of its own (the
// content a hard link can share): regular, contiguous, sparse and unknown
// types, not links, devices, directories or FIFOs.
inline bool type_holds_file_content(char type) {
  switch (type) {
    case kTarTypeHardLink:
    case kTarTypeSymlink:
    case kTarTypeCharDevice:
    case kTarTypeBlockDevice:
    case kTarTypeDirectory:
    case kTarTypeFifo:
      return false;
    default:
      return true;
  }
}
inline void set_type(TarBlock& h, char type) { h[kTarTypeflag.offset] = static_cast<uint8_t>(type); }
inline void set_size(TarBlock& h, uint64_t size) { set_numeric(h, kTarSize, size); }

// Sum of the 512 bytes taken as unsigned, the checksum field counted as
// eight spaces.
uint32_t tar_checksum(const TarBlock& h);
// Stores tar_checksum(h) as 7 octal digits and a NUL.
void set_checksum(TarBlock& h);
// True when the stored checksum equals the unsigned sum, or the signed sum
// that some old writers used.
bool checksum_valid(const TarBlock& h);

// Puts a member name into the 100-byte name field (and clears the ustar
// prefix of a ustar header). The name is normalised: repeated "/" collapse,
// "." components are dropped, a trailing "/" is kept. Throws CoreError(Io)
// "{reason} when setting path for {current name}" when the name is too long,
// contains a NUL byte, is absolute, has a ".." component or has no component.
void set_path(TarBlock& h, std::string_view name);

// Puts a link target (symbolic-link target or hard-link member name) into the
// link name field as given. Throws CoreError(InvalidData)
// "{reason} when setting link name for {current name}" when it does not fit
// or contains a NUL byte.
void set_link_name(TarBlock& h, std::string_view target);

// One data region of a sparse file: `length` bytes of data that belong at
// `offset` of the expanded content. A slot of the GNU sparse map, an entry
// of the PAX maps, and a run of data found in a file on disk.
struct SparseRegion {
  uint64_t offset = 0;
  uint64_t length = 0;

  uint64_t end() const { return offset + length; }
  bool operator==(const SparseRegion&) const = default;
};

// Fills the GNU sparse area: real size, is-extended 0, and up to four slots
// (unused slots stay NUL). Throws CoreError(InvalidData) "expected GNU header"
// for another header format, and CoreError(InvalidData) when more than four
// slots are given.
void set_gnu_sparse(TarBlock& h, uint64_t real_size, std::span<const SparseRegion> slots);

// Linux device numbers: major = bits 8..19 and 44..63 of rdev, minor = bits
// 0..7 and 20..43.
uint64_t linux_dev_major(uint64_t rdev);
uint64_t linux_dev_minor(uint64_t rdev);
uint64_t linux_makedev(uint64_t major, uint64_t minor);

// ---- PAX extended headers ----

// Length of the record "{L} {key}={value}\n" where L counts every byte of the
// record including its own digits.
uint64_t pax_record_length(uint64_t key_size, uint64_t value_size);
// Appends one record to `out`.
void append_pax_record(std::vector<uint8_t>& out, std::string_view key,
                       std::span<const uint8_t> value);
// A complete PAX extended header (type "x", checksum set) for `data_size`
// bytes of records: empty name, NUL mode, uid and gid, mtime octal 0.
TarBlock pax_header(uint64_t data_size);

// ---- writing members ----

// Writes `count` zero bytes.
void write_zeros(ByteSink& sink, uint64_t count);
// Writes the zeros that pad `size` bytes of data up to a multiple of 512.
void write_padding(ByteSink& sink, uint64_t size);
// Writes the closing two zero blocks.
void write_end_of_archive(ByteSink& sink);

// Puts `name` into `h` with set_path. When that fails and the name is 100
// bytes or longer, first writes a GNU long-name member for it to `sink` and
// stores the name's first 100 bytes, cut back to a whole UTF-8 character, in
// the name field; a shorter name's error is thrown. Returns the bytes written
// to `sink` (0 or the long-name member's size). Does not set the checksum.
uint64_t put_member_name(ByteSink& sink, TarBlock& h, std::string_view name);

// Puts a link target into `h` with set_link_name. When it is longer than
// the field, first writes a GNU long-link member ("K") holding it to `sink`
// and stores its first 100 bytes, cut back to a whole UTF-8 character.
// Returns the bytes written to `sink`. Does not set the checksum.
uint64_t put_member_link_name(ByteSink& sink, TarBlock& h, std::string_view target);

// Re-encodes a header for `data` under `name` and writes header, data and
// padding: size = data length, name as put_member_name, checksum recomputed.
// Returns every byte written, long-name member included.
uint64_t write_named_member(ByteSink& sink, TarBlock h, std::string_view name,
                            std::span<const uint8_t> data);
// The same without the data: writes the long-name member if needed and the
// header for `size` bytes, which the caller writes with their padding.
// Returns the bytes written.
uint64_t write_named_member_header(ByteSink& sink, TarBlock h, std::string_view name, uint64_t size);

// Appends one data member: GNU header with the given permission bits, type
// NUL, uid/gid/names empty, mtime octal 0, size = data length. Returns the
// bytes written.
uint64_t append_data_member(ByteSink& sink, std::string_view name, std::span<const uint8_t> bytes,
                            uint32_t mode);

// The header of such a member of `size` bytes alone (with its long-name
// record when the name needs one); the caller writes the data and then
// write_padding. Returns the bytes written.
uint64_t append_data_member_header(ByteSink& sink, std::string_view name, uint64_t size,
                                   uint32_t mode);

}  // namespace zu

#include "core/install/archive_limits.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

namespace quillmesh::core::install {
namespace {

using R = Result<ArchiveTally>;
// Error codes: the archive could not be read through (tar will say why), or it is refused.
constexpr int kUnreadable = 1;
constexpr size_t kBlock = 512;

// The decompressed bytes of a file of gzip members, read one member after another as gzip -d
// reads them. Whatever follows the last member without starting another one (gzip -d would
// decode an appended compress part, for one) is never read, only noted.
class GzipMembers {
  public:
    explicit GzipMembers(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {
        inflating_ = fd_ >= 0 && inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
    }
    ~GzipMembers() {
        if (inflating_) inflateEnd(&zs_);
        if (fd_ >= 0) ::close(fd_);
    }
    GzipMembers(const GzipMembers&) = delete;
    GzipMembers& operator=(const GzipMembers&) = delete;

    bool opened() const { return inflating_; }
    // Bytes follow the last member.
    bool trailing() const { return trailing_; }

    // The bytes read into `out`: n, or fewer at the end of the last member; -1 on an error
    // (a damaged member, or a file that does not start with one).
    long read(char* out, size_t n) {
        if (!started_) {
            started_ = true;
            if (!next_member_starts()) return -1;
        }
        size_t done = 0;
        while (done < n && !ended_) {
            if (zs_.avail_in == 0 && fill() <= 0) return -1;  // the member is cut short
            zs_.next_out = reinterpret_cast<Bytef*>(out + done);
            zs_.avail_out = static_cast<uInt>(n - done);
            const int rc = inflate(&zs_, Z_NO_FLUSH);
            done = n - zs_.avail_out;
            if (rc == Z_STREAM_END) {
                if (!next_member_starts()) {
                    ended_ = true;
                    trailing_ = zs_.avail_in > 0;
                } else if (inflateReset(&zs_) != Z_OK) {
                    return -1;
                }
            } else if (rc != Z_OK) {
                return -1;
            }
        }
        return static_cast<long>(done);
    }

  private:
    // Reads more of the file after the input not yet used: the bytes added, 0 at its end.
    long fill() {
        if (zs_.avail_in > 0) std::memmove(in_.data(), zs_.next_in, zs_.avail_in);
        zs_.next_in = in_.data();
        ssize_t got;
        do got = ::read(fd_, in_.data() + zs_.avail_in, in_.size() - zs_.avail_in);
        while (got < 0 && errno == EINTR);
        if (got < 0) return -1;
        zs_.avail_in += static_cast<uInt>(got);
        return got;
    }
    // The unused input begins with a gzip member's magic bytes; false at the file's end too.
    bool next_member_starts() {
        while (zs_.avail_in < 2) {
            const long got = fill();
            if (got < 0) return false;
            if (got == 0) return false;
        }
        return zs_.next_in[0] == 0x1f && zs_.next_in[1] == 0x8b;
    }

    int fd_;
    z_stream zs_{};
    bool inflating_ = false;
    bool started_ = false;
    bool ended_ = false;
    bool trailing_ = false;
    std::array<Bytef, 64 * 1024> in_{};
};

bool read_exact(GzipMembers& f, char* out, size_t n) {
    return f.read(out, n) == static_cast<long>(n);
}

// The records of a pax extended header. Tar reads a repeated key by its last record, and a
// sparse member's keys make it unpack larger than its size says: a header holding either
// cannot be read the way tar reads it, so it is refused. Only the plain record form
// "<length> <key>=<value>\n" is read; tar stops at a malformed record and keeps the sizes
// read so far, or skips blanks this reader would take for part of a key, so any other form
// counts as unreadable.
struct PaxRecords {
    bool readable = true;
    bool ambiguous = false;  // a key given twice
    bool sparse = false;
    std::optional<std::uint64_t> size;
};

// Decimal digits only, at least one; values past any limit read as UINT64_MAX.
std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = (v >> 58) ? UINT64_MAX : v * 10 + (c - '0');
    }
    return v;
}

PaxRecords pax_records(std::string_view ext) {
    PaxRecords out;
    std::set<std::string_view> keys;
    while (!ext.empty() && ext.front() != '\0') {
        const size_t space = ext.find(' ');
        const auto len = decimal(ext.substr(0, space));
        if (space == std::string_view::npos || !len || *len <= space + 2 || *len > ext.size()) {
            out.readable = false;
            return out;
        }
        const std::string_view record = ext.substr(space + 1, *len - space - 1);
        const size_t eq = record.find('=');
        if (record.back() != '\n' || eq == 0 || eq == std::string_view::npos ||
            record.front() == ' ' || record.front() == '\t') {
            out.readable = false;
            return out;
        }
        const std::string_view key = record.substr(0, eq);
        if (!keys.insert(key).second) out.ambiguous = true;
        if (key.starts_with("GNU.sparse.")) out.sparse = true;
        if (key == "size") {
            out.size = decimal(record.substr(eq + 1, record.size() - eq - 2));
            // Tar falls back to the header's own size field on a value it cannot read.
            if (!out.size) out.readable = false;
        }
        ext.remove_prefix(*len);
    }
    return out;
}

// Reads past n bytes, handing them to the feed when there is one.
bool skip(GzipMembers& f, std::uint64_t n, const ArchiveFeed& feed, bool& fed) {
    std::array<char, 64 * 1024> buf;
    while (n > 0) {
        size_t step = n < buf.size() ? static_cast<size_t>(n) : buf.size();
        if (!read_exact(f, buf.data(), step)) return false;
        if (feed && !feed(std::string_view(buf.data(), step))) {
            fed = false;
            return false;
        }
        n -= step;
    }
    return true;
}

// A numeric header field in the forms writers use, which tar reads alike: octal digits after
// leading blanks, ended by the field's end, a NUL or a blank; or (where allowed) base-256
// marked by a first byte of 0x80. Tar also reads other forms (base-64, negative base-256, a
// leading NUL): they are not read here, so an archive using them is refused.
std::optional<std::uint64_t> header_number(const char* at, size_t width, bool octal_only) {
    const auto* field = reinterpret_cast<const unsigned char*>(at);
    std::uint64_t v = 0;
    if (!octal_only && field[0] == 0x80) {
        for (size_t i = 1; i < width; ++i) {
            if (v >> 56) return std::nullopt;
            v = (v << 8) | field[i];
        }
        return v;
    }
    size_t i = 0;
    while (i < width && field[i] == ' ') ++i;
    const size_t first = i;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) v = v * 8 + (field[i] - '0');
    if (i == first || (i < width && field[i] != '\0' && field[i] != ' ')) return std::nullopt;
    return v;
}

// Tar skips a header whose checksum does not match and reads the next block as a header,
// where this reader would skip the member's data.
bool checksum_matches(const char* header) {
    unsigned long unsigned_sum = 0;
    long signed_sum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        const bool in_field = i >= 148 && i < 156;
        unsigned_sum += in_field ? ' ' : static_cast<unsigned char>(header[i]);
        signed_sum += in_field ? ' ' : static_cast<signed char>(header[i]);
    }
    const auto recorded = header_number(header + 148, 8, true);
    return recorded && (*recorded == unsigned_sum || static_cast<long>(*recorded) == signed_sum);
}

R trailing_refusal() {
    return R::failure("release archive has bytes after its gzip members", kArchiveRefused);
}

}  // namespace

Result<ArchiveTally> check_tar_gz_limits(const std::string& path, std::uint64_t max_bytes,
                                         std::uint64_t max_members, const ArchiveFeed& feed) {
    GzipMembers gz(path);
    if (!gz.opened()) return R::failure("cannot open release archive: " + path, kUnreadable);
    bool fed = true;
    // A stream that cannot be read through, or that tar stopped reading.
    auto unreadable = [&] {
        if (gz.trailing()) return trailing_refusal();
        if (!fed) return R::failure("tar stopped reading the release archive", kUnreadable);
        return R::failure("release archive is truncated or not a gzip-compressed tar", kUnreadable);
    };
    auto pass = [&](std::string_view bytes) {
        fed = !feed || feed(bytes);
        return fed;
    };
    ArchiveTally tally;
    std::array<char, kBlock> header;
    const std::string_view block(header.data(), kBlock);
    // The next member's size from a pax header.
    bool has_next_size = false;
    std::uint64_t next_size = 0;
    while (true) {
        const long got = gz.read(header.data(), kBlock);
        if (got == 0 && !has_next_size) {
            // Ended without the end-of-archive marker: gzip -d would go on into what follows.
            if (gz.trailing()) return trailing_refusal();
            break;
        }
        if (got != static_cast<long>(kBlock)) return unreadable();
        if (block.find_first_not_of('\0') == std::string_view::npos) {
            // The end-of-archive marker; tar wants two zero blocks to end without a warning,
            // and reads nothing after them.
            if (!pass(block) || !pass(block)) return unreadable();
            break;
        }
        if (!checksum_matches(header.data()))
            return R::failure("release archive has a damaged header", kArchiveRefused);
        const auto field_size = header_number(header.data() + 124, 12, false);
        if (!field_size)
            return R::failure("release archive has a member of unreadable size", kArchiveRefused);
        std::uint64_t size = *field_size;
        const char type = header[156];
        const std::uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
        if (type == 'S')
            return R::failure("release archive holds a sparse member", kArchiveRefused);
        // 'X' is the Solaris name of a pax extended header, which tar reads as one.
        const bool per_file = type == 'x' || type == 'X';
        if (per_file || type == 'g' || type == 'L' || type == 'K') {
            // Extended headers describe the next member; sparse ones make it unpack larger.
            if (size > 1024 * 1024)
                return R::failure("release archive has an oversized header", kArchiveRefused);
            std::string ext(static_cast<size_t>(padded), '\0');
            if (!read_exact(gz, ext.data(), ext.size())) return unreadable();
            if (per_file || type == 'g') {
                // Another extended header before the member replaces this one, as tar reads it.
                PaxRecords pax = pax_records(std::string_view(ext).substr(0, size));
                if (pax.sparse)
                    return R::failure("release archive holds a sparse member", kArchiveRefused);
                // A global size would apply to every later member.
                if (pax.ambiguous || !pax.readable || (type == 'g' && pax.size))
                    return R::failure("release archive has an ambiguous header", kArchiveRefused);
                if (per_file) {
                    has_next_size = pax.size.has_value();
                    next_size = pax.size.value_or(0);
                }
            }
            if (!pass(block) || !pass(ext)) return unreadable();
            continue;
        }
        if (has_next_size) {
            // The data really follows at this size: tar reads it so, and so must the count.
            size = next_size;
            has_next_size = false;
            if (size > max_bytes)
                return R::failure(
                    "release archive unpacks to more than " + std::to_string(max_bytes) + " bytes",
                    kArchiveRefused);
        }
        // Tar reads no data after a directory, nor after a hard link sized by its own header:
        // it reads the blocks such a size covers as headers.
        if ((type == '5' || type == '1') && size != 0)
            return R::failure("release archive has an ambiguous header", kArchiveRefused);
        const std::uint64_t data_blocks = (size + kBlock - 1) / kBlock * kBlock;
        if (++tally.members > max_members)
            return R::failure(
                "release archive holds more than " + std::to_string(max_members) + " members",
                kArchiveRefused);
        tally.unpacked_bytes += size;
        if (tally.unpacked_bytes > max_bytes)
            return R::failure(
                "release archive unpacks to more than " + std::to_string(max_bytes) + " bytes",
                kArchiveRefused);
        if (!pass(block) || !skip(gz, data_blocks, feed, fed)) return unreadable();
    }
    return tally;
}

}  // namespace quillmesh::core::install

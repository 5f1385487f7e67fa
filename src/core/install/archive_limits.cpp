#include "core/install/archive_limits.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

namespace quillmesh::core::install {
namespace {

using R = Result<ArchiveTally>;
// Error codes: the archive could not be read through (tar will say why), or it is refused.
constexpr int kUnreadable = 1;
constexpr size_t kBlock = 512;

struct GzCloser {
    void operator()(gzFile f) const { gzclose(f); }
};
using Gz = std::unique_ptr<std::remove_pointer_t<gzFile>, GzCloser>;

// The bytes read into `out`: n, or fewer at the end of the stream; -1 on an error.
long read_some(gzFile f, char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        int got = gzread(f, out + done, static_cast<unsigned>(n - done));
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<long>(done);
}

bool read_exact(gzFile f, char* out, size_t n) {
    return read_some(f, out, n) == static_cast<long>(n);
}

// The records of a pax extended header. Tar reads a repeated key by its last record, and a
// sparse member's keys make it unpack larger than its size says: a header holding either
// cannot be read the way tar reads it, so it is refused.
struct PaxRecords {
    bool readable = true;
    bool ambiguous = false;  // a key given twice
    bool sparse = false;
    std::optional<std::uint64_t> size;
};

PaxRecords pax_records(std::string_view ext) {
    PaxRecords out;
    std::set<std::string_view> keys;
    while (!ext.empty() && ext.front() != '\0') {
        size_t space = ext.find(' ');
        if (space == std::string_view::npos) {
            out.readable = false;
            return out;
        }
        std::uint64_t len = 0;
        for (char c : ext.substr(0, space)) {
            if (c < '0' || c > '9' || len > ext.size()) {
                out.readable = false;
                return out;
            }
            len = len * 10 + (c - '0');
        }
        if (len <= space || len > ext.size()) {
            out.readable = false;
            return out;
        }
        std::string_view record = ext.substr(space + 1, len - space - 1);
        const std::string_view key = record.substr(0, record.find('='));
        if (!keys.insert(key).second) out.ambiguous = true;
        if (key.starts_with("GNU.sparse.")) out.sparse = true;
        if (key == "size") {
            std::uint64_t v = 0;
            for (char c : record.substr(5)) {
                if (c == '\n') break;
                if (c < '0' || c > '9' || (v >> 58)) {
                    v = UINT64_MAX;
                    break;
                }
                v = v * 10 + (c - '0');
            }
            out.size = v;
        }
        ext.remove_prefix(len);
    }
    return out;
}

bool skip(gzFile f, std::uint64_t n) {
    std::array<char, 64 * 1024> buf;
    while (n > 0) {
        size_t step = n < buf.size() ? static_cast<size_t>(n) : buf.size();
        if (!read_exact(f, buf.data(), step)) return false;
        n -= step;
    }
    return true;
}

// The size field: octal digits, or base-256 (high bit of the first byte set) for large sizes.
bool member_size(const char* header, std::uint64_t& size) {
    const auto* field = reinterpret_cast<const unsigned char*>(header + 124);
    size = 0;
    if (field[0] & 0x80) {
        for (int i = 1; i < 12; ++i) {
            if (size >> 56) return false;
            size = (size << 8) | field[i];
        }
        return true;
    }
    int i = 0;
    while (i < 12 && (field[i] == ' ' || field[i] == 0)) ++i;
    for (; i < 12 && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (size >> 60) return false;
        size = size * 8 + (field[i] - '0');
    }
    return true;
}

}  // namespace

Result<ArchiveTally> check_tar_gz_limits(const std::string& path, std::uint64_t max_bytes,
                                         std::uint64_t max_members) {
    Gz gz(gzopen(path.c_str(), "rb"));
    if (!gz) return R::failure("cannot open release archive: " + path, kUnreadable);
    ArchiveTally tally;
    std::array<char, kBlock> header;
    // The next member's size from a pax header.
    bool has_next_size = false;
    std::uint64_t next_size = 0;
    while (true) {
        const long got = read_some(gz.get(), header.data(), kBlock);
        if (got == 0 && !has_next_size) break;  // ended without the end-of-archive marker
        if (got != static_cast<long>(kBlock))
            return R::failure("release archive is truncated or not a gzip-compressed tar",
                              kUnreadable);
        if (std::string_view(header.data(), kBlock).find_first_not_of('\0') ==
            std::string_view::npos)
            break;  // the end-of-archive marker
        std::uint64_t size = 0;
        if (!member_size(header.data(), size))
            return R::failure("release archive has a member of unreadable size", kUnreadable);
        const char type = header[156];
        const std::uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
        if (type == 'S')
            return R::failure("release archive holds a sparse member", kArchiveRefused);
        if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
            // Extended headers describe the next member; sparse ones make it unpack larger.
            if (size > 1024 * 1024)
                return R::failure("release archive has an oversized header", kArchiveRefused);
            std::string ext(static_cast<size_t>(padded), '\0');
            if (!read_exact(gz.get(), ext.data(), ext.size()))
                return R::failure("release archive is truncated or not a gzip-compressed tar",
                                  kUnreadable);
            if (type == 'x' || type == 'g') {
                // Another extended header before the member replaces this one, as tar reads it.
                PaxRecords pax = pax_records(std::string_view(ext).substr(0, size));
                if (pax.sparse)
                    return R::failure("release archive holds a sparse member", kArchiveRefused);
                // A global size would apply to every later member.
                if (pax.ambiguous || !pax.readable || (type == 'g' && pax.size))
                    return R::failure("release archive has an ambiguous header", kArchiveRefused);
                if (type == 'x') {
                    has_next_size = pax.size.has_value();
                    next_size = pax.size.value_or(0);
                }
            }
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
        if (!skip(gz.get(), data_blocks))
            return R::failure("release archive is truncated or not a gzip-compressed tar",
                              kUnreadable);
    }
    return tally;
}

}  // namespace quillmesh::core::install

// Bounds on what a downloaded release archive unpacks to, checked before anything is
// extracted: a small archive can hold a huge run of zeros.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quillmesh::core::install {

struct ArchiveTally {
    std::uint64_t unpacked_bytes = 0;  // the members' sizes added up
    std::uint64_t members = 0;
};

// The code of a refusal; an archive that cannot be read through (or a feed that stopped)
// fails with another code.
inline constexpr int kArchiveRefused = 2;

// Takes the archive's bytes, decompressed, as they pass the check; false stops the reading.
using ArchiveFeed = std::function<bool(std::string_view)>;

// Reads the gzip-compressed tar archive's headers (decompressing as it goes, never storing
// the contents), up to its end-of-archive marker. With a feed, every byte that passed the
// check so far goes to it, in order, and nothing else (but the marker's second zero block):
// an unpacker reading the feed sees exactly what was checked. Refuses an archive whose members'
// sizes add up to more than `max_bytes`, that holds more than `max_members`, that holds a sparse
// member (it would unpack larger than its size says), or whose headers tar would read otherwise (a
// pax key given twice, a size in a global header, a damaged checksum, a number or pax record in a
// form tar reads another way, a size on a directory or hard link), or that ends without the marker
// and has bytes after its last gzip member (gzip -d would unpack an appended compress part there).
Result<ArchiveTally> check_tar_gz_limits(const std::string& path, std::uint64_t max_bytes,
                                         std::uint64_t max_members, const ArchiveFeed& feed = {});

}  // namespace quillmesh::core::install

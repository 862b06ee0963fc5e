#pragma once

// Command 8020: the disk usage of one file or folder.

#include "protocol/records.h"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <sys/stat.h>

namespace quillmoor {

// The size reply, or the simple reply -1 when nothing exists at the path.
ReplyRecord measure_path_size(std::string_view path);

// The requested item itself, when it is not a folder: its allocated blocks, or its
// length when it has none allocated.
uint64_t single_item_size(int64_t size, int64_t blocks);

// An item met inside a folder. With disk mode on, an item carrying file flags counts its
// length rounded up to whole 4096-byte blocks, any other its allocated blocks.
uint64_t folder_entry_size(int64_t size, int64_t blocks, uint32_t flags, bool disk_mode);

// The flags word of an item: the statx attributes that are flags set on the file itself
// (compressed, immutable, append-only, no-dump, encrypted, verity), as far as its file
// system reports them. Attributes that describe where the item sits (mount root,
// automount trigger) or how it is accessed (DAX) are not flags of the file.
uint32_t file_flags_word(const struct statx& stx);

struct FolderWalkLimits {
    // The walk stops after the first counted item at which more than this has passed.
    std::chrono::steady_clock::duration budget { std::chrono::seconds(10) };
    // Threads that walk at the same time; 0 lets the walk choose.
    unsigned threads { 0 };
};

// The total of every item below the open folder `dirfd` by the folder-entry rule.
uint64_t folder_size_at(int dirfd, bool disk_mode, const FolderWalkLimits& limits = {});

}

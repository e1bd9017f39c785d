// The module's source listing, for the lines that `traceback` prints under
// the module's entries. The build embeds each module's own source file (its
// statement markers blanked), so the listing and the line numbers the frame
// reports come from one file.
#pragma once

#include <cstddef>

namespace velmora::frame {

struct SourceListing {
    const unsigned char* text;  // UTF-8
    std::size_t size;
};

// The listing of the module being compiled: defined in the source file the
// build generates for each module, and private to that module.
extern const SourceListing module_listing;

// Keeps `listing` as the lines of `file_name` ("velmora/rates") for the
// process's life and puts them in linecache (see below).
void add_source_listing(const char* file_name, const SourceListing& listing);

// Makes linecache hold the listing kept for `file_name`, if it does not;
// the entry has no modification time, so linecache.checkcache() keeps it.
// Leaves any pending exception as it is and reports no error of its own:
// the listing is a convenience.
void register_source_listing(const char* file_name);

}  // namespace velmora::frame

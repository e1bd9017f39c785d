// The module's source listing, for the lines that `traceback` prints under
// the module's entries. The build embeds each module's own source file (its
// statement markers blanked), so the listing and the line numbers the frame
// reports come from one file.
#pragma once

#include <cstddef>

namespace velmora::frame {

// Defined in the source file the build generates for each module.
extern const unsigned char source_listing[];
extern const std::size_t source_listing_size;

// Makes linecache hold the listing under the module's traceback file name
// ("velmora/rates"); the entry has no modification time, so
// linecache.checkcache() keeps it. Leaves any pending exception as it is and
// reports no error of its own: the listing is a convenience.
void register_source_listing(const char* file_name) noexcept;

}  // namespace velmora::frame

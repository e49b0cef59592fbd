#pragma once
// Temporary names for files written whole and then renamed onto their target, and the
// clean-up of those a killed process left behind.

#include <filesystem>
#include <vector>

namespace snx {

// A hidden name beside `target`, unique per computer, process and call:
// ".<name>.<pid>-<n>.h<host>.part", <host> being 8 hex digits that stand for this computer.
std::filesystem::path part_file_path(const std::filesystem::path& target);

// Removes the temporary files that processes which are no longer running left in `folder`
// (a process killed while it wrote): names of the form part_file_path() gives whose pid is
// not alive. Files of live processes, parts that another computer wrote (a folder that
// several computers share) and every other file stay. Returns the paths removed.
// Never throws; files that cannot be removed stay.
std::vector<std::filesystem::path> remove_stale_parts(const std::filesystem::path& folder);

}  // namespace snx

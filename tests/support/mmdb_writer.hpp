#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvantide::test {

// Writes a real MaxMind DB file with Debian's MaxMind::DB::Writer (Perl). `inserts` is Perl code run
// with the tree in `$tr`, for example:
//   $tr->insert_network("81.2.69.0/24", {country=>{iso_code=>"GB",names=>{en=>"United Kingdom"}}});
// Keys known to the type map: country, continent, city, location, names, en, fr, iso_code, latitude,
// longitude, autonomous_system_number (uint32), autonomous_system_organization. Returns false (with
// the reason in `error`) when the writer failed.
bool write_mmdb(const std::filesystem::path& out, std::string_view database_type, std::string_view inserts,
                std::string* error = nullptr);

}  // namespace corvantide::test

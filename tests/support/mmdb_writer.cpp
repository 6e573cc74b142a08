/*
 * Creates the database by putting together a Perl script and running it in a child process. A
 * fixed opening declares the type map and the tree, the caller's inserts follow, and a closing
 * line writes the tree out. The child's exit status decides the result.
 */
#include "support/mmdb_writer.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace corvantide::test {

bool write_mmdb(const std::filesystem::path& out, std::string_view database_type, std::string_view inserts,
                std::string* error) {
    std::string script =
        "use strict; use warnings; use MaxMind::DB::Writer::Tree;\n"
        "my %t=(country=>'map',continent=>'map',city=>'map',location=>'map',names=>'map',en=>'utf8_string',"
        "fr=>'utf8_string',iso_code=>'utf8_string',code=>'utf8_string',latitude=>'double',longitude=>'double',"
        "autonomous_system_number=>'uint32',autonomous_system_organization=>'utf8_string');\n"
        "my $tr=MaxMind::DB::Writer::Tree->new(ip_version=>6,record_size=>28,database_type=>$ARGV[1],"
        "languages=>['en'],description=>{en=>'test fixture'},alias_ipv6_to_ipv4=>1,"
        "map_key_type_callback=>sub{$t{$_[0]} // die \"no type for $_[0]\"});\n";
    // Runs as Perl code between the creation of `$tr` and its writing. A key without a type makes
    // the callback die, which ends in a non-zero exit status.
    script.append(inserts);
    script += "\nopen my $fh,'>:raw',$ARGV[0] or die \"$ARGV[0]: $!\"; $tr->write_tree($fh); close $fh or die;\n";

    const std::string out_text = out.string();
    const std::string type_text(database_type);
    const pid_t pid = ::fork();
    if (pid < 0) {
        if (error) *error = "fork failed";
        return false;
    }
    if (pid == 0) {
        // After `-e` and the script, perl puts the remaining arguments in @ARGV: the output path
        // is $ARGV[0] and the database type $ARGV[1], so neither needs quoting inside the script.
        std::vector<char*> argv{const_cast<char*>("perl"),
                                const_cast<char*>("-e"),
                                script.data(),
                                const_cast<char*>(out_text.c_str()),
                                const_cast<char*>(type_text.c_str()),
                                nullptr};
        ::execvp("perl", argv.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait, so it is repeated.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // A perl that could not be started also lands here, with status 127.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (error) *error = "perl writer exited with status " + std::to_string(WEXITSTATUS(status));
        return false;
    }
    return true;
}

}  // namespace corvantide::test

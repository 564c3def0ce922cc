// The credentials archive that tests of the archive writer and of the boot flow both expect.
#pragma once

#include <string>

namespace cpio_golden {

using namespace std::string_literals;

// The archive of ".extra/credentials" (0500) holding a.cred (0400, "hello"), written out by hand.
inline const std::string credentials_golden =
        // ".extra", 0555, 117 bytes padded to 120
        "070701" "00000001" "0000416d" "00000000" "00000000" "00000001" "00000000" "00000000"
        "00000000" "00000000" "00000000" "00000000" "00000007" "00000000" ".extra\0" "\0\0\0"s +
        // ".extra/credentials", 0500, 129 bytes padded to 132
        "070701" "00000002" "00004140" "00000000" "00000000" "00000001" "00000000" "00000000"
        "00000000" "00000000" "00000000" "00000000" "00000013" "00000000" ".extra/credentials\0" "\0\0\0"s +
        // the file: 136 bytes of header and name (aligned already), 5 of data, 3 of padding
        "070701" "00000003" "00008100" "00000000" "00000000" "00000001" "00000000" "00000005"
        "00000000" "00000000" "00000000" "00000000" "0000001a" "00000000" ".extra/credentials/a.cred\0"
        "hello" "\0\0\0"s +
        "070701" "00000000" "00000000" "00000000" "00000000" "00000001" "00000000" "00000000"
        "00000000" "00000000" "00000000" "00000000" "0000000B" "00000000" "TRAILER!!!" "\0\0\0\0"s;

} // namespace cpio_golden

// Whether a directory may hold sim-bus devices: only when nobody but its
// user (or root) can have put a socket into it, so no other user of the
// machine can plant a card there or take an emulator's socket name first.
// Shared by the library, which ignores the devices of any other directory,
// and the emulator, which refuses to serve in one; internal, never installed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace hidcard_common {

// Why the directory st describes is no place for the devices of user uid,
// or nullptr when it is one: owned by uid or root, and not writable by its
// group or by others (an access list that lets anyone else write shows in
// the group bits too).
inline const char *SimDirRefusal(const struct stat &st, uid_t uid) {
    if (st.st_uid != uid && st.st_uid != 0)
        return "it belongs to another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "its group or other users may write to it";
    return nullptr;
}

} // namespace hidcard_common

/*
 * Maps each client to its open-file state; an entry appears with of() or a granted claim and lasts
 * until close(), which ends pointers from find().
 */
#include "tests/support/usbfs_files.h"

#include <cerrno>

namespace kv::vboard::detail {

OpenFile* OpenFiles::find(Client c) {
    auto it = files_.find(c);
    return it == files_.end() ? nullptr : &it->second;
}

// A copy, so that sweep_closed can close files while it walks the list.
std::vector<Client> OpenFiles::clients() const {
    std::vector<Client> v;
    for (const auto& [c, f] : files_) v.push_back(c);
    return v;
}

bool OpenFiles::any_done() const {
    for (const auto& [c, f] : files_)
        if (!f.done.empty()) return true;
    return false;
}

int OpenFiles::claim(Client c, unsigned interface) {
    // A shift by 32 or more would be undefined.
    if (interface >= 32) return EINVAL;
    const uint32_t bit = uint32_t{1} << interface;
    // The file's own claim is no conflict: submit claims interface 0 again for later bulk URBs.
    for (const auto& [other, f] : files_)
        if (other != c && (f.claimed & bit)) return EBUSY;
    files_[c].claimed |= bit;
    return 0;
}

int OpenFiles::release(Client c, unsigned interface) {
    OpenFile* f = find(c);
    if (interface >= 32 || !f || !(f->claimed & (uint32_t{1} << interface))) return EINVAL;
    f->claimed &= ~(uint32_t{1} << interface);
    return 0;
}

OpenFile OpenFiles::close(Client c) {
    auto it = files_.find(c);
    if (it == files_.end()) return {};
    OpenFile f = std::move(it->second);
    files_.erase(it);
    return f;
}

}  // namespace kv::vboard::detail

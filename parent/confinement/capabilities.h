#pragma once

namespace worker::parent {

// In the child, once it needs no capability any more: empties the bounding,
// ambient, inheritable, permitted and effective sets, and locks securebits
// so that no exec can give any back (a uid 0 gains none, a set-user-ID
// program none). Needs CAP_SETPCAP, which the child has as the owner of its
// user namespace, or a root parent's child has. Async-signal-safe; 0 or an
// errno.
int dropCapabilities() noexcept;

// Whether the calling thread has `capability` in its effective set.
bool hasCapability(int capability) noexcept;

} // namespace worker::parent

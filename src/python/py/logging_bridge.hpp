#pragma once
// Hands the system's log records to Python's `logging`, one logger per target ("::" -> ".").
namespace wv::py {
// Imports `logging`, installs the bridge as the facade's sink and sets the facade to Debug.
// On failure a Python exception is set and false returned.
bool install_logging_bridge();
}  // namespace wv::py

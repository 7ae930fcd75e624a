// Shared inside the Windows platform code and its tests: the window that hears of the session's
// end.
#pragma once

namespace platform::win {

// The class of the hidden top-level window that startSignalListening makes and
// stopSignalListening destroys; at most one per process.
inline constexpr wchar_t kSessionWindowClass[] = L"wol-terminal session end";

}  // namespace platform::win

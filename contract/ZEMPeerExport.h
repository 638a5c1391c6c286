// For the plain-named exports of peer libraries: collectors' DllGetClassObject and the
// action-log service's factory.
#pragma once

#if defined(_WIN32)
#  define ZEM_PEER_EXPORT extern "C" __declspec(dllexport)
#else
#  define ZEM_PEER_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// The Windows base types, from the system's headers. Winsock's header comes first, as Asio needs.
#pragma once
#include <winsock2.h>
#include <windows.h>

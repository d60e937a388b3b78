// Included before every source of the test client: what BOINC's Windows sources expect from the
// Visual Studio headers and mingw-w64's lack, and the order winsock needs.
#pragma once
#define HAVE_WINSOCK2_H 1
#define HAVE_SOCKLEN_T 1
// lib/network.h turns sockaddr_storage into sockaddr_in; ws2tcpip.h must see the real one first.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

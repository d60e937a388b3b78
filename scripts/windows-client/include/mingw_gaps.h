// The first header of every source of the test client (precompiled): what BOINC's Windows
// sources take from the Visual Studio headers and mingw-w64's lack, and the order winsock needs.
#pragma once
#define HAVE_WINSOCK2_H 1
#define HAVE_SOCKLEN_T 1
// lib/network.h turns sockaddr_storage into sockaddr_in; ws2tcpip.h must see the real one first.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// GetUserNameEx (lib/run_app_windows.cpp): windows.h reaches security.h only with Visual Studio.
#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <security.h>
// client/hostinfo_win.cpp: mingw-w64 declares _xgetbv itself (an intrinsic, that file is built
// with -mxsave); snprintf_s and a few product types of newer Windows versions are missing.
#include <stdio.h>
#include <immintrin.h>
#define HAVE_DECL__XGETBV 1
#define snprintf_s(buffer, size, ...) snprintf(buffer, size, __VA_ARGS__)
#ifndef PRODUCT_PRO_WORKSTATION
#define PRODUCT_PRO_WORKSTATION 0x000000A1
#endif
#ifndef PRODUCT_PRO_WORKSTATION_N
#define PRODUCT_PRO_WORKSTATION_N 0x000000A2
#endif
#ifndef PRODUCT_DATACENTER_A_SERVER_CORE
#define PRODUCT_DATACENTER_A_SERVER_CORE 0x00000091
#endif
#ifndef PRODUCT_STANDARD_A_SERVER_CORE
#define PRODUCT_STANDARD_A_SERVER_CORE 0x00000092
#endif

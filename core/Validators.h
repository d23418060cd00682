#pragma once
// Address and port tests, the integer text reading shared with the registries, the
// local address list and the monitor's size and uptime formatters. No state.
#include <cstdint>
#include <string>
#include <vector>

#include "core/DateTime.h"

// Four dot-separated groups of 1..3 ASCII digits; no range test.
bool IsIPv4(const std::string& S);
// 2..39 hexadecimal digits or colons; no structure test.
bool IsIPv6(const std::string& S);
bool IsIPv46(const std::string& S);
// Exactly "0.0.0.0" or "::".
bool IsZeroIPv46(const std::string& S);

// Integer text: optional leading blanks (U+0020 only), optional sign, then decimal
// digits or hexadecimal digits after "$", "x", "X", "0x" or "0X"; nothing may follow
// and the value must fit in 32 signed bits.
bool TryStrToInt(const std::string& S, int32_t& Value);
int32_t StrToIntDef(const std::string& S, int32_t Default);

// 0..65535 with AllowZero, else 1..65535; an unreadable text is refused.
bool IsPortRange(const std::string& S, bool AllowZero);

// Fills List with the wildcard, loopback and local interface addresses of every
// supported family; reports a failure through ShowError and returns false.
// IPv6 addresses that need a zone are left out: a listen on them fails without one.
bool LocalHostList(std::vector<std::string>& List);

// Whether an IPv6 address (16 bytes, network order) with this scope id can only be used
// with a zone: link-local fe80::/10, or any address the system gives a scope id.
bool NeedsZone(const uint8_t* Addr16, uint32_t ScopeId);

// "1.5 KB", "1024 B", "8 EB", with "/s" when PerSecond.
std::string ByteToSize(int64_t Size, bool PerSecond);

// "days:hh:nn" between Start and now (or Now), direction ignored.
std::string GetUptime(TDateTime Start);
std::string GetUptime(TDateTime Start, TDateTime Now);

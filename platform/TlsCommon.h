#pragma once
// OpenSSL helpers shared by the TLS contexts, sessions and the certificate maker.
#include <string>

// Drains this thread's OpenSSL error queue into one line, entries split by "; ".
std::string TakeOpenSslErrors();

// What, then ": " and the drained error queue when it held anything.
std::string OpenSslErrorText(const std::string& What);

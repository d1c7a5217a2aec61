// File: secrets/freed_memory.h
//
// Looks for secrets in heap memory a program has given back. A test program that links
// freed_memory.cpp replaces free() and realloc(): while holding, every block freed (by free,
// by operator delete, which calls free, or by a realloc that moves) is kept aside untouched
// instead of going back to the allocator, so nothing reuses or overwrites it. Once the code
// under test has run, the test looks for its secrets in the held blocks, then releases them.
// The secrets need not be known in advance: they can be learnt after holding has stopped.
// The needle helpers at the end (needles.cpp) serve without the replacement too.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace norvessa::freed {

// A byte string to look for, and the name a hit is reported under.
struct Needle {
  std::string name;
  std::string bytes;
};

// Starts keeping the blocks freed from now on, on any thread.
void Hold();
// Stops keeping blocks; those already kept stay kept until Release().
void StopHolding();
// How many blocks are kept; whether some could not be kept (the store was full).
size_t Held();
bool Overflowed();
// One line per kept block that holds a needle: "<name> in a freed block of N bytes".
std::vector<std::string> Find(const std::vector<Needle>& needles);
// Gives the kept blocks back to the allocator.
void Release();

// Needles for a base64 text: the text itself, the bytes it encodes, and their hex form.
std::vector<Needle> KeyNeedles(const std::string& name, const std::string& base64);
// Needles for a 64-digit hex key: the text and the 32 bytes.
std::vector<Needle> HexKeyNeedles(const std::string& name, const std::string& hex);
// 40 characters of the base64 of `payload` that stand for bytes inside the first occurrence
// of `inside` in it: what a copy of a frame's base64 payload around the key would hold.
Needle Base64Window(const std::string& name, const std::string& payload, const std::string& inside);

}  // namespace norvessa::freed

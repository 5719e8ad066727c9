#pragma once

// What differs between the build folders of this tree. The rest of the tests' code compiles the
// same in every folder, so the sanitizer build links the code the first build compiled and asks
// these at run time instead of reading them from macros.
namespace tbk::testing {

// The programs of this build folder, which some tests start.
const char* tallowdesk_path();
const char* lorecask_mcp_path();
const char* embed_gen_path();

// Whether this build runs under AddressSanitizer, which owns the fatal signals and needs the
// address space that some tests take away.
bool address_sanitizer_on();

} // namespace tbk::testing

// Extension point of the parser registry for test programs.
#pragma once

struct AVParserDef;

// Test programs define this function to append their own parsers (a
// null-terminated list, walked after the fixed table). The shipped program
// defines it nowhere, so the weak reference stays null.
__attribute__((weak)) const AVParserDef *const *parser_registry_test_parsers() noexcept;

// Whole files named by URL (filtergraph scripts, option values read from a
// file), read with the interrupt check.
#pragma once

// *text becomes a mem_alloc'd string (free with mem_free); 0 or an error.
[[nodiscard]] int cmd_read_url_text(const char *url, char **text) noexcept;

#pragma once
// Bringing a shown review list up to date with the rows written since it was
// read, without reading the rest again: each written row leaves its place
// and, when the list still shows it, goes back in front of the first row
// after it that was not written since (the store names that row).
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavori::review {

struct WrittenRow {
  std::string_view id;
  bool listed = false;
  std::string_view next_unchanged_id;  // "" : it goes last
};

// One step, to be done in order: remove the row at `at`, or insert written
// row `written` at `at`.
struct ListEdit {
  bool insert = false;
  std::size_t at = 0;
  std::size_t written = 0;
};

// The steps for a list of `count` rows whose ids id_at gives, top to bottom,
// and the written rows in review order. None when a named next row is not in
// the list (it was not read with the list): then the list is read whole.
std::optional<std::vector<ListEdit>> plan_list_edits(std::size_t count,
                                                     const std::function<std::string_view(std::size_t)>& id_at,
                                                     std::span<const WrittenRow> written);

}  // namespace kavori::review

#pragma once
// Bringing a shown review list up to date with the rows written since it was
// read, without reading the rest again: each written row leaves its place
// and, when the list still shows it, goes back in front of the first row
// after it that was not written since (the store names that row).
#include <cstddef>
#include <cstdint>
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

// Where each of the given distinct ids stands in a list, top to bottom: the
// list's row count for one that is not in it.
using LocateRows = std::function<std::vector<std::size_t>(std::span<const std::string_view> ids)>;

// Where each of the distinct ids stands among rows whose ids have the keys
// `keys`, top to bottom (keys.size() for one not there): key_of gives an
// id's key, id_at row i's id, read only where the keys agree.
std::vector<std::size_t> locate_by_keys(std::span<const std::uint64_t> keys, std::span<const std::string_view> ids,
                                        const std::function<std::uint64_t(std::string_view)>& key_of,
                                        const std::function<std::string_view(std::size_t)>& id_at);

// The steps for a list of `count` rows, whose rows locate finds, and the
// written rows in review order. None when a named next row is not in the
// list (it was not read with the list): then the list is read whole.
std::optional<std::vector<ListEdit>> plan_list_edits(std::size_t count, const LocateRows& locate,
                                                     std::span<const WrittenRow> written);

}  // namespace kavori::review

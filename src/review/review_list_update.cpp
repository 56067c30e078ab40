/*
 * Turns rows written after a list was read into an ordered script of removals and insertions. The
 * planner asks its locate callback once for the places of the written rows and of their unchanged
 * neighbours, then emits the removals before the insertions. The key search gives its answer in
 * the form that callback needs: an index per id, or the row count for an id not found.
 */
#include "review/review_list_update.hpp"

#include <algorithm>
#include <unordered_map>

namespace kavori::review {

std::vector<std::size_t> locate_by_keys(std::span<const std::uint64_t> keys, std::span<const std::string_view> ids,
                                        const std::function<std::uint64_t(std::string_view)>& key_of,
                                        const std::function<std::string_view(std::size_t)>& id_at) {
  const std::size_t count = keys.size();
  std::vector<std::size_t> at(ids.size(), count);
  std::vector<std::pair<std::uint64_t, std::size_t>> sought;  // (key, position in ids)
  for (std::size_t k = 0; k < ids.size(); ++k) sought.emplace_back(key_of(ids[k]), k);
  std::sort(sought.begin(), sought.end());
  // A bit per sought key's low six bits: most rows fail this test alone.
  std::uint64_t maybe = 0;
  // Key 70 sets bit 6, and so does key 6: a set bit proves nothing, while a clear one rules the
  // row out.
  for (const auto& [key, k] : sought) maybe |= std::uint64_t{1} << (key & 63);
  std::size_t left = ids.size();
  for (std::size_t i = 0; i < count && left > 0; ++i) {
    if (!((maybe >> (keys[i] & 63)) & 1)) continue;
    // Position 0 makes the search land on the key's first entry, so the loop meets each id that
    // shares the key; the text comparison then tells them apart.
    auto it = std::lower_bound(sought.begin(), sought.end(), std::make_pair(keys[i], std::size_t{0}));
    for (; it != sought.end() && it->first == keys[i]; ++it) {
      if (at[it->second] == count && id_at(i) == ids[it->second]) {
        at[it->second] = i;
        --left;
      }
    }
  }
  return at;
}

std::optional<std::vector<ListEdit>> plan_list_edits(std::size_t count, const LocateRows& locate,
                                                     std::span<const WrittenRow> written) {
  // Where the written rows and their next rows stand now: one search.
  std::unordered_map<std::string_view, std::size_t> position;
  std::vector<std::string_view> sought;
  const auto seek = [&](std::string_view id) {
    if (position.emplace(id, count).second) sought.push_back(id);
  };
  for (const WrittenRow& w : written) {
    seek(w.id);
    if (!w.next_unchanged_id.empty()) seek(w.next_unchanged_id);
  }
  const std::vector<std::size_t> found = locate(sought);
  // An answer that is too short or too large leaves the id at count, which means not in the list.
  for (std::size_t k = 0; k < sought.size() && k < found.size(); ++k) position[sought[k]] = std::min(found[k], count);
  std::vector<std::size_t> removed;
  for (const WrittenRow& w : written)
    if (position.at(w.id) < count) removed.push_back(position.at(w.id));
  std::sort(removed.begin(), removed.end());
  // An id written twice gives its index twice; left in, it would remove a second row and skew the
  // shift below.
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());

  std::vector<ListEdit> edits;
  // Bottom up, so that a removal never moves a row still to be removed.
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) edits.push_back({false, *it, 0});
  // An unchanged row's place once the written rows are out.
  auto after_removal = [&](std::size_t at) {
    // With rows 1 and 3 removed, row 4 moves to 4 - 2 = 2.
    return at - static_cast<std::size_t>(std::lower_bound(removed.begin(), removed.end(), at) - removed.begin());
  };
  std::size_t inserted = 0;
  for (std::size_t k = 0; k < written.size(); ++k) {
    const WrittenRow& w = written[k];
    if (!w.listed) continue;
    std::size_t before = count - removed.size();  // the end
    if (!w.next_unchanged_id.empty()) {
      const std::size_t at = position.at(w.next_unchanged_id);
      // A next row that is absent or was itself written gives no fixed place to insert at.
      if (at >= count || std::binary_search(removed.begin(), removed.end(), at)) return std::nullopt;
      before = after_removal(at);
    }
    // Written rows come in review order: the earlier ones stand in front.
    edits.push_back({true, before + inserted, k});
    // Each insertion pushes later targets down by one: with five rows and two removed, a first row
    // for place 2 goes to 2, and a second one for the end to 3 + 1 = 4.
    ++inserted;
  }
  return edits;
}

}  // namespace kavori::review

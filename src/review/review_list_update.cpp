#include "review/review_list_update.hpp"

#include <algorithm>
#include <unordered_map>

namespace kavori::review {

std::optional<std::vector<ListEdit>> plan_list_edits(std::size_t count,
                                                     const std::function<std::string_view(std::size_t)>& id_at,
                                                     std::span<const WrittenRow> written) {
  // Where the written rows and their next rows stand now: one pass.
  std::unordered_map<std::string_view, std::size_t> position;
  for (const WrittenRow& w : written) {
    position.emplace(w.id, count);
    if (!w.next_unchanged_id.empty()) position.emplace(w.next_unchanged_id, count);
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto it = position.find(id_at(i));
    if (it != position.end()) it->second = i;
  }
  std::vector<std::size_t> removed;
  for (const WrittenRow& w : written)
    if (position.at(w.id) < count) removed.push_back(position.at(w.id));
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());

  std::vector<ListEdit> edits;
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) edits.push_back({false, *it, 0});
  // An unchanged row's place once the written rows are out.
  auto after_removal = [&](std::size_t at) {
    return at - static_cast<std::size_t>(std::lower_bound(removed.begin(), removed.end(), at) - removed.begin());
  };
  std::size_t inserted = 0;
  for (std::size_t k = 0; k < written.size(); ++k) {
    const WrittenRow& w = written[k];
    if (!w.listed) continue;
    std::size_t before = count - removed.size();  // the end
    if (!w.next_unchanged_id.empty()) {
      const std::size_t at = position.at(w.next_unchanged_id);
      if (at >= count || std::binary_search(removed.begin(), removed.end(), at)) return std::nullopt;
      before = after_removal(at);
    }
    // Written rows come in review order: the earlier ones stand in front.
    edits.push_back({true, before + inserted, k});
    ++inserted;
  }
  return edits;
}

}  // namespace kavori::review

#include "client_api/page_plans.h"

#include <cstring>
#include <utility>

namespace kbx_internal {
namespace {

// Appends the record {"name", "ip"} to `records`. Member names that the
// record owns: no value of the answer points into the module's pages.
void AppendRecord(Json::Value& records, const char* name, const char* ip) {
  Json::Value record(Json::objectValue);
  record["name"] = Json::Value(name, name + std::strlen(name));
  record["ip"] = Json::Value(ip, ip + std::strlen(ip));
  records.append(std::move(record));
}

// Returns the records of the hosts at `places` of `sorted`; texts_of(host)
// gives the host's name and ip.
template <typename Host, typename TextsOf>
Json::Value RecordsAt(const std::vector<Host>& sorted, PagePlaces places, TextsOf texts_of) {
  Json::Value records(Json::arrayValue);
  for (size_t i = places.begin(); i < places.end && i < sorted.size(); ++i) {
    const std::pair<const char*, const char*> texts = texts_of(sorted[i]);
    AppendRecord(records, texts.first, texts.second);
  }
  return records;
}

// Writes the page `records` into `result` as the sorter writes it; `records`
// is left with what stood under "servers" before.
int WritePage(Json::Value& records, int offset, Json::Value& result) {
  const unsigned int total = records.size();
  result["servers"].swap(records);
  result["total"] = Json::Value(total);
  result["offset"] = Json::Value(offset);
  return 0;
}

}  // namespace

int CountOnlyPage::Write(Json::Value& result) {
  result["total"] = Json::Value(static_cast<unsigned int>(hosts_));
  return 0;
}

ListOrderPage::ListOrderPage(PagePlaces places) : places_(places), records_(Json::arrayValue) {}

void ListOrderPage::Add(const std::string& name, const std::string& ip) {
  const size_t position = hosts_++;
  if (position >= places_.begin() && position < places_.end) {
    AppendRecord(records_, name.c_str(), ip.c_str());
  }
}

int ListOrderPage::Write(Json::Value& result) {
  return WritePage(records_, places_.offset, result);
}

SelectedPage::SelectedPage(bool by_name, bool decreasing, PagePlaces places)
    : by_name_(by_name), places_(places), order_(decreasing), selector_(places.end, order_) {
  texts_.reserve(places.end);
}

void SelectedPage::Add(const std::string& name, const std::string& ip) {
  const Kept offered{(by_name_ ? name : ip).c_str(), hosts_++, nullptr};
  selector_.Offer(offered, [&](const Kept& host, const Kept* out) {
    // New texts while the selection fills, then those of the host that this
    // one pushes out.
    if (out == nullptr) texts_.emplace_back();
    Texts& texts = out != nullptr ? *out->texts : texts_.back();
    texts.name = name;
    texts.ip = ip;
    return Kept{(by_name_ ? texts.name : texts.ip).c_str(), host.position, &texts};
  });
}

int SelectedPage::Write(Json::Value& result) {
  Json::Value records = RecordsAt(std::move(selector_).Sorted(), places_, [](const Kept& host) {
    return std::make_pair(host.texts->name.c_str(), host.texts->ip.c_str());
  });
  std::vector<Texts>().swap(texts_);
  return WritePage(records, places_.offset, result);
}

OrderedPage::OrderedPage(bool by_name, bool decreasing, PagePlaces places)
    : by_name_(by_name), places_(places), order_(decreasing) {}

void OrderedPage::Add(const std::string& name, const std::string& ip) {
  at_.push_back({arena_.size(), arena_.size() + name.size() + 1});
  arena_.append(name.c_str(), name.size() + 1);
  arena_.append(ip.c_str(), ip.size() + 1);
}

int OrderedPage::Write(Json::Value& result) {
  std::vector<Placed> sorted;
  sorted.reserve(at_.size());
  for (size_t i = 0; i < at_.size(); ++i) {
    const size_t text = by_name_ ? at_[i].name : at_[i].ip;
    // c_str(), not data(): the non-const data() is a newer symbol of the
    // C++ runtime than the appliance's oldest one, and a Debug build calls
    // it out of line.
    sorted.push_back({arena_.c_str() + text, i});
  }
  {
    std::vector<Placed> buffer(sorted.size() / 2);
    MergeSort(sorted.data(), sorted.size(), buffer.data(), order_);
  }
  Json::Value records = RecordsAt(sorted, places_, [this](const Placed& host) {
    const TextsAt& at = at_[host.position];
    return std::make_pair(arena_.c_str() + at.name, arena_.c_str() + at.ip);
  });
  std::string().swap(arena_);
  std::vector<TextsAt>().swap(at_);
  return WritePage(records, places_.offset, result);
}

}  // namespace kbx_internal

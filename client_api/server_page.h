// The answer of list_server built from the platform's texts, host by host in
// list order: the page that JsonSorter::SortAndFilterJsonByKey with a default
// JsonCompare cuts from the server records of all hosts, key "servers",
// byte for byte, with JSON records built for the hosts of the page alone.
//
// Sorted by "name" or "ip", a short page (offset + limit at most an eighth of
// the list) is selected while the hosts come in, keeping the texts of only
// offset + limit of them; a longer one orders the texts of all. Any other
// sort key (the empty one, or one that no record holds) keeps list order,
// and only the hosts of the page are kept.
//
// One page belongs to one call; it is not shared between threads.
#ifndef KBX_CLIENT_API_SERVER_PAGE_H_
#define KBX_CLIENT_API_SERVER_PAGE_H_

#include <json/value.h>

#include <cstddef>
#include <string>
#include <vector>

#include "toolkit/keyed_order.h"
#include "toolkit/sort_steps.h"

namespace kbx_internal {

class ServerPage {
 public:
  // A page of `offset` and `limit` (as the sorter takes them), ordered by
  // the record member `sort_by` in the given direction. `expected` is the
  // number of hosts the list says it holds; it only chooses between
  // selecting and ordering all, and any number of hosts may come.
  ServerPage(const std::string& sort_by, bool decreasing, int offset, int limit, size_t expected);
  ServerPage(const ServerPage&) = delete;
  ServerPage& operator=(const ServerPage&) = delete;

  // Takes the next host of the list: its name (the key cut before its first
  // "(") and its ip. Copies what it keeps.
  void Add(const std::string& name, const std::string& ip);

  // Writes the paged list result into `result`, as the sorter writes it, and
  // releases the texts it kept. Returns 0, or -1 with `result` untouched
  // when the offset is below 0 or the limit below -1.
  int Write(Json::Value& result);

 private:
  enum class Mode { kRefused, kCount, kListOrder, kSelect, kOrderAll };

  // A host in the order: the text it is sorted by, its place in the list
  // and where its texts are kept.
  struct Item {
    const char* text;
    size_t position;
    size_t slot;
  };

  // How KeyedOrder reads an item: always a text.
  struct Keys {
    const char* Text(const Item& item) const { return item.text; }
    const Json::Value& Value(const Item&) const { return Json::Value::nullSingleton(); }
    size_t Position(const Item& item) const { return item.position; }
  };

  // The texts of a host kept by the selection.
  struct Texts {
    std::string name;
    std::string ip;
  };

  // Where a host's texts begin in arena_, when all are ordered.
  struct TextsAt {
    size_t name;
    size_t ip;
  };

  using Order = KeyedOrder<Keys>;

  // What a page of the constructor's arguments does.
  struct Plan {
    Mode mode;
    bool by_name;  // sorted by "name", else by "ip"
    size_t begin;  // the page's first place in the order
    size_t end;    // one past its last (SIZE_MAX: no limit)
  };
  static Plan PlanOf(const std::string& sort_by, int offset, int limit, size_t expected);

  void AppendRecord(const char* name, const char* ip);
  // Appends the records of sorted[begin, end) to page_; texts_of(item)
  // gives the item's name and ip.
  template <typename TextsOf>
  void AppendSorted(const std::vector<Item>& sorted, size_t begin, size_t end, TextsOf texts_of);

  const Plan plan_;
  const int offset_;
  size_t hosts_ = 0;  // hosts added
  Keys keys_;
  Order order_;
  Json::Value page_;          // kListOrder: the records of the page so far
  std::vector<Texts> slots_;  // kSelect: the texts of the kept hosts
  HeadSelector<Item, const Order> selector_;
  std::string arena_;        // kOrderAll: every host's texts, each ended by NUL
  std::vector<TextsAt> at_;  // kOrderAll: where each host's texts are
};

}  // namespace kbx_internal

#endif  // KBX_CLIENT_API_SERVER_PAGE_H_

// How the firewall command reads the counters: over netlink with libnftnl and libmnl, or
// through the nft program's JSON answer.
#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <libnftnl/object.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "base/run.h"
#include "base/saturating.h"
#include "sources/firewall.h"
#include "sources/firewall_internal.h"

namespace qv::sources {

namespace {

// Reads nftables counters in two ways and reduces both to one map of packet counts keyed
// "table/counter". The netlink way lists the tables first, then asks for the objects of each table
// in turn over the same socket, while the callbacks add straight into the map. The nft way runs
// the program and decodes its JSON answer. The two meet in collectFirewallFrom, where nft runs
// only after netlink has failed and an empty map turns into an empty optional. Sums saturate at
// the 64-bit limit on both ways.
struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
struct TableFree {
  void operator()(nftnl_table* t) const { nftnl_table_free(t); }
};
struct ObjFree {
  void operator()(nftnl_obj* o) const { nftnl_obj_free(o); }
};

// Name and family together identify a table: "ip filter" and "ip6 filter" are two entries here,
// although their counters end up under the same keys.
struct Table {
  uint32_t family = 0;
  std::string name;
};

// One netlink socket to nf_tables and the dumps asked over it.
class Netlink {
 public:
  // Must succeed before dump(), which relies on the socket and the port id set here.
  Status open() {
    sock_.reset(mnl_socket_open(NETLINK_NETFILTER));
    if (!sock_) return Error("netlink socket: " + errnoText(errno));
    if (mnl_socket_bind(sock_.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
      return Error("netlink bind: " + errnoText(errno));
    }
    // The kernel chose the port id at bind, so it is read back for mnl_cb_run to match answers
    // against.
    portid_ = mnl_socket_get_portid(sock_.get());
    seq_ = static_cast<uint32_t>(std::time(nullptr));
    return Status::ok();
  }

  // Sends the request built in buffer() and hands every message of the answer to cb.
  // The error's text is the cause alone; the caller names the step.
  Status dump(const nlmsghdr* request, mnl_cb_t cb, void* data) {
    if (mnl_socket_sendto(sock_.get(), request, request->nlmsg_len) < 0) {
      return Error(errnoText(errno));
    }
    // A dump's answer may take several reads. MNL_CB_OK means more is to come; the message that
    // ends the dump makes mnl_cb_run return MNL_CB_STOP.
    for (;;) {
      const ssize_t n = mnl_socket_recvfrom(sock_.get(), recv_.data(), recv_.size());
      if (n < 0) return Error(errnoText(errno));
      const int r =
          mnl_cb_run(recv_.data(), static_cast<size_t>(n), request->nlmsg_seq, portid_, cb, data);
      // Negative both when the kernel answered with an error and when cb returned MNL_CB_ERROR;
      // the cause is taken from errno in either case.
      if (r < 0) return Error(errnoText(errno));
      if (r == MNL_CB_STOP) return Status::ok();
    }
  }

  // A request header of the given type and family, for a dump.
  nlmsghdr* header(uint16_t type, uint16_t family) {
    // Each request is built in the same send_ buffer, so the returned pointer holds its request
    // only until the next header() call. The raised sequence number keeps the answers of
    // successive dumps apart.
    return nftnl_nlmsg_build_hdr(send_.data(), type, family, NLM_F_DUMP, ++seq_);
  }

 private:
  std::unique_ptr<mnl_socket, SocketCloser> sock_;
  uint32_t portid_ = 0;
  uint32_t seq_ = 0;
  std::vector<char> send_ = std::vector<char>(MNL_SOCKET_BUFFER_SIZE);
  // Dumps come in messages of up to 32 KiB.
  std::vector<char> recv_ = std::vector<char>(32768);
};

int onTable(const nlmsghdr* nlh, void* data) {
  std::unique_ptr<nftnl_table, TableFree> t(nftnl_table_alloc());
  if (!t) return MNL_CB_ERROR;
  if (nftnl_table_nlmsg_parse(nlh, t.get()) < 0) return MNL_CB_ERROR;
  const char* name = nftnl_table_get_str(t.get(), NFTNL_TABLE_NAME);
  static_cast<std::vector<Table>*>(data)->push_back(
      {nftnl_table_get_u32(t.get(), NFTNL_TABLE_FAMILY), name != nullptr ? name : ""});
  return MNL_CB_OK;
}

struct ObjectsOf {
  const Table* table;
  FirewallCounters* counters;
};

int onObject(const nlmsghdr* nlh, void* data) {
  const auto* into = static_cast<ObjectsOf*>(data);
  std::unique_ptr<nftnl_obj, ObjFree> o(nftnl_obj_alloc());
  if (!o) return MNL_CB_ERROR;
  if (nftnl_obj_nlmsg_parse(nlh, o.get()) < 0) return MNL_CB_ERROR;
  if (nftnl_obj_get_u32(o.get(), NFTNL_OBJ_TYPE) != NFT_OBJECT_COUNTER) return MNL_CB_OK;
  // The dump is asked for one table; a kernel that ignores the filter sends them all.
  const char* table = nftnl_obj_get_str(o.get(), NFTNL_OBJ_TABLE);
  // The family is compared as well as the name. With ip filter/drops at 3 and ip6 filter/drops at
  // 4, an unfiltered dump sends both on each table's pass; matching by name alone would add 7
  // twice and give 14 instead of 7.
  if (table == nullptr || into->table->name != table ||
      nftnl_obj_get_u32(o.get(), NFTNL_OBJ_FAMILY) != into->table->family) {
    return MNL_CB_OK;
  }
  const char* name = nftnl_obj_get_str(o.get(), NFTNL_OBJ_NAME);
  const uint64_t packets = nftnl_obj_get_u64(o.get(), NFTNL_OBJ_CTR_PKTS);
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // A new key starts at 0, so a counter that has seen no packet still appears in the map.
  int64_t& sum = (*into->counters)[into->table->name + "/" + (name != nullptr ? name : "")];
  // The kernel's count is unsigned: it is capped at the int64_t maximum before the cast, which
  // could otherwise turn it negative.
  sum = addSat(sum, static_cast<int64_t>(std::min(packets, kMax)));
  return MNL_CB_OK;
}

// The value of member key of object o, or null when o has none.
const nlohmann::json& member(const nlohmann::json& o, const char* key) {
  // Static because a reference to it is returned. Callers thus treat an absent key and an explicit
  // JSON null alike.
  static const nlohmann::json kNull;
  const auto it = o.find(key);
  return it == o.end() ? kNull : *it;
}

}  // namespace

Result<FirewallCounters> collectNetlink() {
  Netlink nl;
  if (Status s = nl.open(); !s) return s.error();
  std::vector<Table> tables;
  // NFPROTO_UNSPEC asks for the tables of all families. The list is complete before the first
  // object request, so the two dumps never overlap on the socket.
  if (Status s = nl.dump(nl.header(NFT_MSG_GETTABLE, NFPROTO_UNSPEC), onTable, &tables); !s) {
    return s.error().wrap("listing tables: ");
  }
  FirewallCounters counters;
  for (const Table& t : tables) {
    nlmsghdr* request = nl.header(NFT_MSG_GETOBJ, static_cast<uint16_t>(t.family));
    std::unique_ptr<nftnl_obj, ObjFree> filter(nftnl_obj_alloc());
    if (!filter) return Error(fmt::format("objects of {}: out of memory", t.name));
    nftnl_obj_set_str(filter.get(), NFTNL_OBJ_TABLE, t.name.c_str());
    // Appends the table name to the header already in the send buffer, so no other header() call
    // may come between building the request and dumping it.
    nftnl_obj_nlmsg_build_payload(request, filter.get());
    ObjectsOf into{&t, &counters};
    if (Status s = nl.dump(request, onObject, &into); !s) {
      return s.error().wrap(fmt::format("objects of {}: ", t.name));
    }
  }
  return counters;
}

Result<FirewallCounters> decodeNftCounters(std::string_view text) {
  // With exceptions off, a syntax error or empty text gives a discarded value instead of a throw.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Error("nft output: not JSON");
  if (!doc.is_object() && !doc.is_null()) {
    return Error(fmt::format("nft output: a JSON {}, not an object", doc.type_name()));
  }
  FirewallCounters counters;
  if (doc.is_null()) return counters;
  const nlohmann::json& list = member(doc, "nftables");
  if (list.is_null()) return counters;
  if (!list.is_array()) return Error("nft output: \"nftables\" is not a list");
  for (const nlohmann::json& entry : list) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) return Error("nft output: an entry of \"nftables\" is not an object");
    const nlohmann::json& counter = member(entry, "counter");
    if (counter.is_null()) continue;  // metainfo, tables, rules…
    if (!counter.is_object()) return Error("nft output: a \"counter\" is not an object");
    std::string table;
    std::string name;
    std::string family;  // read for its type only: the key leaves the family out
    for (auto [field, out] : {std::pair{"family", &family}, {"table", &table}, {"name", &name}}) {
      const nlohmann::json& v = member(counter, field);
      if (v.is_string()) {
        *out = v.get<std::string>();
      } else if (!v.is_null()) {
        return Error(fmt::format("nft output: a counter's \"{}\" is not a string", field));
      }
    }
    const nlohmann::json& packets = member(counter, "packets");
    int64_t n = 0;
    if (packets.is_number_unsigned()) {
      // The JSON library keeps non-negative integers as unsigned. A count above the int64_t
      // maximum is an error here, whereas the netlink way caps it.
      if (packets.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Error("nft output: a counter's \"packets\" is beyond 64 bits");
      }
      n = packets.get<int64_t>();
    } else if (packets.is_number_integer()) {
      n = packets.get<int64_t>();
    } else if (!packets.is_null()) {
      return Error("nft output: a counter's \"packets\" is not an integer");
    }
    // An absent table or name counts as an empty string and absent packets as 0, so an empty
    // "counter" object still makes the key "/" with value 0.
    int64_t& sum = counters[table + "/" + name];
    sum = addSat(sum, n);
  }
  return counters;
}

Result<std::optional<FirewallCounters>> collectBinary(const Context& ctx, const Runner& run) {
  Result<RunResult> ran = run(ctx, "nft", {"-j", "list", "counters"}, RunOptions{});
  if (!ran) {
    if (ran.error().is(ErrorCode::kNotFound)) return std::optional<FirewallCounters>();
    return ran.error();
  }
  // Checked before the output, so a failed run reports its own cause and not a decoding error from
  // partial text.
  if (std::optional<Error> failed = ran->failure()) return *failed;
  if (ran->outputCut) return Error("nft output: too long");
  Result<FirewallCounters> counters = decodeNftCounters(ran->out);
  if (!counters) return counters.error();
  if (counters->empty()) return std::optional<FirewallCounters>();
  return std::optional<FirewallCounters>(std::move(*counters));
}

Result<std::optional<FirewallCounters>> collectFirewallFrom(const Context& ctx,
                                                            Result<FirewallCounters> netlink,
                                                            const Runner& run) {
  if (!netlink) {
    // When nft succeeds, even with nothing to report, its result stands and netlink's error is
    // dropped.
    Result<std::optional<FirewallCounters>> fallback = collectBinary(ctx, run);
    if (fallback) return fallback;
    // The nft error keeps its code, so a caller still knows it (a deadline, say).
    const Error& e = fallback.error();
    return Error(fmt::format("netlink: {}; nft: {}", netlink.error().message(), e.message()),
                 e.code());
  }
  if (netlink->empty()) return std::optional<FirewallCounters>();
  return std::optional<FirewallCounters>(std::move(*netlink));
}

Result<std::optional<FirewallCounters>> collectFirewall(const Context& ctx) {
  return collectFirewallFrom(ctx, collectNetlink(), run);
}

}  // namespace qv::sources

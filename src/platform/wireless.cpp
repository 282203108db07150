/*
 * Maps libnl error codes to negative errno values and queries the kernel's nl80211 family over a
 * generic-netlink socket. HostSource::Open allocates and connects a socket, resolves the family id
 * and hands both to an NlSession, which owns the socket from then on. Each session call builds one
 * NL80211_CMD_GET_INTERFACE message, installs a parse callback for that request, sends it and
 * receives the replies. The callbacks read the reply attributes into the caller's vector or
 * string. HostNl80211 returns one function-local source shared by every caller.
 */
#include "platform/wireless.h"

#include <linux/nl80211.h>
#include <netlink/errno.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

#include <cerrno>
#include <cstdlib>

namespace platform::wifi {

int ErrnoOfNlError(int nl_error) {
  struct Pair {
    int nl;
    int err;
  };
  static constexpr Pair kTable[] = {
      {NLE_INTR, EINTR},           {NLE_BAD_SOCK, EBADF},       {NLE_AGAIN, EAGAIN},
      {NLE_NOMEM, ENOMEM},         {NLE_EXIST, EEXIST},         {NLE_INVAL, EINVAL},
      {NLE_RANGE, ERANGE},         {NLE_MSGSIZE, EMSGSIZE},     {NLE_OPNOTSUPP, EOPNOTSUPP},
      {NLE_AF_NOSUPPORT, EAFNOSUPPORT}, {NLE_OBJ_NOTFOUND, ENOENT}, {NLE_NOATTR, ENOENT},
      {NLE_MISSING_ATTR, EINVAL},  {NLE_AF_MISMATCH, EAFNOSUPPORT}, {NLE_SEQ_MISMATCH, EPROTO},
      {NLE_MSG_OVERFLOW, EOVERFLOW}, {NLE_MSG_TRUNC, EMSGSIZE}, {NLE_NOADDR, EADDRNOTAVAIL},
      {NLE_SRCRT_NOSUPPORT, EOPNOTSUPP}, {NLE_MSG_TOOSHORT, EPROTO}, {NLE_MSGTYPE_NOSUPPORT, EOPNOTSUPP},
      {NLE_OBJ_MISMATCH, EINVAL},  {NLE_NOCACHE, ENOENT},       {NLE_BUSY, EBUSY},
      {NLE_PROTO_MISMATCH, EPROTONOSUPPORT}, {NLE_NOACCESS, EACCES}, {NLE_PERM, EPERM},
      {NLE_PKTLOC_FILE, ENOENT},   {NLE_PARSE_ERR, EINVAL},     {NLE_NODEV, ENODEV},
      {NLE_IMMUTABLE, EPERM},      {NLE_DUMP_INTR, EINTR},      {NLE_ATTRSIZE, ERANGE},
  };
  // Either sign matches, so NLE_NOMEM and -NLE_NOMEM both give -ENOMEM.
  int code = std::abs(nl_error);
  for (const Pair& p : kTable) {
    if (p.nl == code) return -p.err;
  }
  // Any code not in the table, whatever its sign, ends here.
  return -EIO;
}

namespace {

struct Attributes {
  // One slot per attribute type from 0 to NL80211_ATTR_MAX; zero-initialised, so an attribute
  // absent from the reply reads as null.
  nlattr* tb[NL80211_ATTR_MAX + 1] = {};
  bool Parse(nl_msg* msg) {
    auto* header = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
    // Parsed with no validation policy; true only when nla_parse returns 0.
    return nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(header, 0), genlmsg_attrlen(header, 0), nullptr) == 0;
  }
  std::string Ssid() const {
    if (!tb[NL80211_ATTR_SSID]) return "";
    int len = nla_len(tb[NL80211_ATTR_SSID]);
    // Longer payloads are cut to 32 bytes, and a negative length gives "".
    if (len > 32) len = 32;
    return std::string(static_cast<const char*>(nla_data(tb[NL80211_ATTR_SSID])), len > 0 ? len : 0);
  }
};

int OnInterface(nl_msg* msg, void* arg) {
  Attributes a;
  // A reply that fails to parse or has no interface index is skipped and adds nothing.
  if (!a.Parse(msg) || !a.tb[NL80211_ATTR_IFINDEX]) return NL_SKIP;
  Interface item;
  item.index = nla_get_u32(a.tb[NL80211_ATTR_IFINDEX]);
  if (a.tb[NL80211_ATTR_IFNAME]) item.name = nla_get_string(a.tb[NL80211_ATTR_IFNAME]);
  // Only a non-empty SSID attribute in the dump entry counts as associated.
  item.connected = !a.Ssid().empty();
  static_cast<std::vector<Interface>*>(arg)->push_back(item);
  return NL_OK;
}

int OnSsid(nl_msg* msg, void* arg) {
  Attributes a;
  // Each parsed reply overwrites the string, and a reply without an SSID leaves it "".
  if (a.Parse(msg)) *static_cast<std::string*>(arg) = a.Ssid();
  return NL_OK;
}

class NlSession : public Session {
 public:
  NlSession(nl_sock* sock, int family) : sock_(sock), family_(family) {}
  ~NlSession() override { nl_socket_free(sock_); }

  int ListInterfaces(std::vector<Interface>* out) override {
    out->clear();
    // Index 0 puts no IFINDEX attribute in the dump, so every wireless interface is reported. The
    // vector is cleared first, so a failure keeps only the entries received before it.
    return Request(NLM_F_DUMP, 0, OnInterface, out);
  }

  int QuerySsid(uint32_t index, std::string* ssid) override {
    ssid->clear();
    return Request(0, index, OnSsid, ssid);
  }

 private:
  // The callback is replaced on each request, so `handler` and `arg` serve only this exchange.
  // They are used only inside nl_recvmsgs_default, which returns before Request does.
  int Request(int flags, uint32_t index, nl_recvmsg_msg_cb_t handler, void* arg) {
    nl_msg* msg = nlmsg_alloc();
    if (!msg) return -ENOMEM;
    if (!genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family_, 0, flags, NL80211_CMD_GET_INTERFACE, 0) ||
        (index != 0 && nla_put_u32(msg, NL80211_ATTR_IFINDEX, index) < 0)) {
      nlmsg_free(msg);
      return -ENOMEM;
    }
    nl_socket_modify_cb(sock_, NL_CB_VALID, NL_CB_CUSTOM, handler, arg);
    int err = nl_send_auto(sock_, msg);
    // The message is freed whether or not the send succeeded.
    nlmsg_free(msg);
    if (err < 0) return ErrnoOfNlError(err);
    err = nl_recvmsgs_default(sock_);
    return err < 0 ? ErrnoOfNlError(err) : 0;
  }

  // Owned by the session and freed by its destructor.
  nl_sock* sock_;
  int family_;
};

class HostSource : public Source {
 public:
  // Every failure frees the socket and sets *error to a negative errno. Success sets *error to 0
  // and passes the socket to the session.
  std::unique_ptr<Session> Open(int* error) override {
    nl_sock* sock = nl_socket_alloc();
    if (!sock) {
      *error = -ENOMEM;
      return nullptr;
    }
    int err = genl_connect(sock);
    if (err < 0) {
      *error = ErrnoOfNlError(err);
      nl_socket_free(sock);
      return nullptr;
    }
    // One reply per request; a dump ends with its own done message.
    nl_socket_disable_auto_ack(sock);
    // Send and receive buffers of 64 KiB each.
    nl_socket_set_buffer_size(sock, 65536, 65536);
    // A negative result is a libnl error, mapped like the others.
    int family = genl_ctrl_resolve(sock, NL80211_GENL_NAME);
    if (family < 0) {
      *error = ErrnoOfNlError(family);
      nl_socket_free(sock);
      return nullptr;
    }
    *error = 0;
    return std::make_unique<NlSession>(sock, family);
  }
};

}  // namespace

// Constructed on the first call; the language makes that construction thread-safe.
Source& HostNl80211() {
  static HostSource source;
  return source;
}

}  // namespace platform::wifi

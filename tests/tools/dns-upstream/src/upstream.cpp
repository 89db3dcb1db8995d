#include "dns_upstream/upstream.hpp"

#include <boost/asio.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

namespace zavo::dnsupstream {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

struct Directives {
  int delayMs = 0;
  bool never = false;
  int drop = 0;
  bool wrongId = false;
  bool wrongQ = false;
  bool empty = false;
  size_t big = 0;
  bool aaaa = false;
  bool noaddr = false;
  bool byteWise = false;
  bool two = false;
  bool zero = false;
  bool eofMid = false;
};

bool numberAfter(const std::string& w, const char* prefix, long& out) {
  const size_t n = std::char_traits<char>::length(prefix);
  if (w.size() <= n || w.compare(0, n, prefix) != 0) return false;
  for (size_t i = n; i < w.size(); ++i)
    if (w[i] < '0' || w[i] > '9') return false;
  out = std::stol(w.substr(n));
  return true;
}

Directives parseDirectives(const std::string& text) {
  Directives d;
  size_t start = 0;
  while (start <= text.size()) {
    size_t dash = text.find('-', start);
    if (dash == std::string::npos) dash = text.size();
    std::string w = text.substr(start, dash - start);
    for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    long v = 0;
    if (w == "never") d.never = true;
    else if (w == "wrongid") d.wrongId = true;
    else if (w == "wrongq") d.wrongQ = true;
    else if (w == "empty") d.empty = true;
    else if (w == "aaaa") d.aaaa = true;
    else if (w == "noaddr") d.noaddr = true;
    else if (w == "byte") d.byteWise = true;
    else if (w == "two") d.two = true;
    else if (w == "zero") d.zero = true;
    else if (w == "eofmid") d.eofMid = true;
    else if (numberAfter(w, "drop", v)) d.drop = static_cast<int>(v);
    else if (numberAfter(w, "big", v)) d.big = static_cast<size_t>(v);
    else if (numberAfter(w, "d", v)) d.delayMs = static_cast<int>(v);
    start = dash + 1;
  }
  return d;
}

// Id, first question name and the end of the first question (0 if none).
struct QueryInfo {
  uint16_t id = 0;
  std::string name;
  std::string firstLabel;
  size_t questionEnd = 0;
};

QueryInfo inspect(const std::vector<uint8_t>& q) {
  QueryInfo info;
  if (q.size() < 12) return info;
  info.id = static_cast<uint16_t>(q[0] << 8 | q[1]);
  if ((q[4] << 8 | q[5]) == 0) return info;
  size_t pos = 12;
  while (pos < q.size() && q[pos] != 0 && q[pos] < 0x40) {
    const size_t len = q[pos];
    if (pos + 1 + len > q.size()) return info;
    std::string label(q.begin() + static_cast<long>(pos + 1), q.begin() + static_cast<long>(pos + 1 + len));
    if (info.name.empty() && info.firstLabel.empty()) info.firstLabel = label;
    if (!info.name.empty()) info.name += '.';
    info.name += label;
    pos += 1 + len;
  }
  if (pos + 5 <= q.size() && q[pos] == 0) info.questionEnd = pos + 5;
  return info;
}

void put16(std::vector<uint8_t>& m, uint16_t v) {
  m.push_back(static_cast<uint8_t>(v >> 8));
  m.push_back(static_cast<uint8_t>(v));
}

std::vector<uint8_t> frame(const std::vector<uint8_t>& m) {
  std::vector<uint8_t> f;
  put16(f, static_cast<uint16_t>(m.size()));
  f.insert(f.end(), m.begin(), m.end());
  return f;
}

// One step of what the server writes: after `delayMs`, these bytes (and,
// for TCP, optionally close afterwards).
struct Step {
  int delayMs = 0;
  std::vector<uint8_t> bytes;
  bool closeAfter = false;
};

}  // namespace

std::vector<uint8_t> Upstream::scriptedAnswer(const std::vector<uint8_t>& query, uint8_t tag, size_t size, bool aaaa,
                                              bool noaddr) {
  const QueryInfo info = inspect(query);
  // A datagram shorter than a header still gets a header back, never a read past its end.
  const size_t keep = std::min(query.size(), info.questionEnd ? static_cast<size_t>(info.questionEnd) : size_t{12});
  std::vector<uint8_t> m(query.begin(), query.begin() + static_cast<long>(keep));
  if (m.size() < 12) m.resize(12);
  m[2] = static_cast<uint8_t>(m[2] | 0x80);
  m[3] = 0x80;
  m[8] = m[9] = m[10] = m[11] = 0;
  uint16_t count = 0;
  auto rr = [&](uint16_t type, uint32_t ttl, const std::vector<uint8_t>& rdata) {
    m.push_back(0xC0);
    m.push_back(12);
    put16(m, type);
    put16(m, 1);
    put16(m, static_cast<uint16_t>(ttl >> 16));
    put16(m, static_cast<uint16_t>(ttl));
    put16(m, static_cast<uint16_t>(rdata.size()));
    m.insert(m.end(), rdata.begin(), rdata.end());
    ++count;
  };
  if (info.questionEnd != 0 && !noaddr) {
    rr(1, 60, {198, 18, 99, tag});
    if (aaaa) rr(28, 120, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  }
  if (info.questionEnd != 0 && size > m.size() + 12) {
    size_t rdlen = size - m.size() - 12;
    std::vector<uint8_t> rdata;
    size_t k = 0;
    while (rdlen > 0) {
      const size_t chunk = std::min<size_t>(255, rdlen - 1);
      rdata.push_back(static_cast<uint8_t>(chunk));
      for (size_t i = 0; i < chunk; ++i) rdata.push_back(static_cast<uint8_t>('a' + (k++ % 26)));
      rdlen -= chunk + 1;
    }
    rr(16, 60, rdata);
  }
  m[6] = static_cast<uint8_t>(count >> 8);
  m[7] = static_cast<uint8_t>(count);
  return m;
}

struct Upstream::Impl : std::enable_shared_from_this<Upstream::Impl> {
  Options options;
  asio::io_context io;
  std::vector<std::unique_ptr<udp::socket>> udpSockets;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<Arrival> arrivals;
  std::map<std::string, int> seen;
  Responder responder;
  std::atomic<size_t> sent{0};
  std::ofstream record;
  uint16_t boundPort = 0;

  // Records the arrival; returns the steps to perform, empty for silence.
  std::vector<Step> plan(const std::vector<uint8_t>& query, bool tcp, const std::string& source, uint16_t port) {
    const QueryInfo info = inspect(query);
    Directives d = parseDirectives(options.defaults + "-" + info.firstLabel);
    Responder respond;
    {
      std::lock_guard<std::mutex> lock(mu);
      Arrival a;
      a.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
      a.tcp = tcp;
      a.source = source;
      a.sourcePort = port;
      a.id = info.id;
      a.name = info.name;
      arrivals.push_back(a);
      if (record.is_open()) {
        record << a.ms << ' ' << (tcp ? "tcp" : "udp") << ' ' << source << ' ' << port << ' ' << a.id << ' ' << a.name
               << std::endl;
      }
      if (d.drop > 0 && seen[info.name]++ < d.drop) return {};
      respond = responder;
    }
    if (d.never) return {};
    std::vector<uint8_t> answer =
        respond ? respond(query) : Upstream::scriptedAnswer(query, options.tag, d.big, d.aaaa, d.noaddr);
    std::vector<Step> steps;
    auto add = [&](std::vector<uint8_t> bytes, bool close = false) {
      Step s;
      s.delayMs = steps.empty() ? d.delayMs : 0;
      s.bytes = std::move(bytes);
      s.closeAfter = close;
      steps.push_back(std::move(s));
    };
    auto msg = [&](std::vector<uint8_t> m) { return tcp ? frame(m) : m; };
    if (d.wrongId && answer.size() >= 2) {
      auto w = answer;
      w[0] = static_cast<uint8_t>(~w[0]);
      add(msg(w));
    }
    if (d.wrongQ && info.questionEnd > 13) {
      auto w = answer;
      w[13] = static_cast<uint8_t>(w[13] == 'z' ? 'y' : 'z');  // first character of the name
      add(msg(w));
    }
    if (d.empty && !tcp) add({});
    if (!tcp) {
      add(answer);
      return steps;
    }
    auto f = frame(answer);
    if (d.zero) {
      add({0, 0});
    } else if (d.eofMid) {
      f.resize(f.size() / 2);
      add(f, true);
    } else if (d.byteWise) {
      for (size_t i = 0; i < f.size(); ++i) {
        Step s;
        s.delayMs = i == 0 ? d.delayMs : 1;
        s.bytes = {f[i]};
        steps.push_back(std::move(s));
      }
    } else if (d.two) {
      auto second = frame(Upstream::scriptedAnswer(query, static_cast<uint8_t>(options.tag + 100), 0, false, false));
      f.insert(f.end(), second.begin(), second.end());
      f.insert(f.end(), {0xde, 0xad, 0xbe});
      add(f);
    } else {
      add(f);
    }
    return steps;
  }

  void startUdp(udp::socket& s) {
    auto buf = std::make_shared<std::vector<uint8_t>>(65536);
    auto from = std::make_shared<udp::endpoint>();
    s.async_receive_from(asio::buffer(*buf), *from, [this, &s, buf, from](boost::system::error_code ec, size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        std::vector<uint8_t> q(buf->begin(), buf->begin() + static_cast<long>(n));
        runUdp(s, *from, plan(q, false, from->address().to_string(), from->port()), 0);
      }
      startUdp(s);
    });
  }

  void runUdp(udp::socket& s, udp::endpoint to, std::vector<Step> steps, size_t i) {
    if (i >= steps.size()) return;
    auto go = [this, &s, to, steps, i]() mutable {
      boost::system::error_code ec;
      s.send_to(asio::buffer(steps[i].bytes), to, 0, ec);
      ++sent;
      runUdp(s, to, std::move(steps), i + 1);
    };
    if (steps[i].delayMs == 0) return go();
    auto t = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(steps[i].delayMs));
    t->async_wait([t, go](boost::system::error_code ec) mutable {
      if (!ec) go();
    });
  }

  void startAccept(tcp::acceptor& a) {
    a.async_accept([this, &a](boost::system::error_code ec, tcp::socket sock) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        auto s = std::make_shared<tcp::socket>(std::move(sock));
        s->set_option(tcp::no_delay(true), ec);
        readFrame(s);
      }
      startAccept(a);
    });
  }

  void readFrame(const std::shared_ptr<tcp::socket>& s) {
    auto len = std::make_shared<std::array<uint8_t, 2>>();
    asio::async_read(*s, asio::buffer(*len), [this, s, len](boost::system::error_code ec, size_t) {
      if (ec) return;
      const size_t n = (*len)[0] << 8 | (*len)[1];
      auto body = std::make_shared<std::vector<uint8_t>>(n);
      asio::async_read(*s, asio::buffer(*body), [this, s, body](boost::system::error_code ec2, size_t) {
        if (ec2) return;
        boost::system::error_code e;
        const auto peer = s->remote_endpoint(e);
        runTcp(s, plan(*body, true, e ? std::string() : peer.address().to_string(), e ? 0 : peer.port()), 0);
      });
    });
  }

  void runTcp(const std::shared_ptr<tcp::socket>& s, std::vector<Step> steps, size_t i) {
    if (i >= steps.size()) {
      readFrame(s);
      return;
    }
    auto go = [this, s, steps, i]() mutable {
      auto bytes = std::make_shared<std::vector<uint8_t>>(steps[i].bytes);
      asio::async_write(*s, asio::buffer(*bytes), [this, s, bytes, steps, i](boost::system::error_code ec, size_t) {
        ++sent;
        if (ec) return;
        if (steps[i].closeAfter) {
          boost::system::error_code e;
          s->shutdown(tcp::socket::shutdown_both, e);
          s->close(e);
          return;
        }
        runTcp(s, steps, i + 1);
      });
    };
    if (steps[i].delayMs == 0) return go();
    auto t = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(steps[i].delayMs));
    t->async_wait([t, go](boost::system::error_code ec) mutable {
      if (!ec) go();
    });
  }
};

Upstream::Upstream(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->options.recordFile.empty()) impl_->record.open(impl_->options.recordFile, std::ios::app);
  uint16_t port = impl_->options.port;
  // A free UDP port may be taken for TCP by someone else: with port 0, try
  // another one.
  for (int attempt = 0;; ++attempt) {
    try {
      port = impl_->options.port;
      for (const std::string& text : impl_->options.addresses) {
        const auto addr = asio::ip::make_address(text);
        auto u = std::make_unique<udp::socket>(impl_->io);
        u->open(addr.is_v6() ? udp::v6() : udp::v4());
        u->set_option(asio::socket_base::reuse_address(true));
        u->bind(udp::endpoint(addr, port));
        if (port == 0) port = u->local_endpoint().port();
        auto a = std::make_unique<tcp::acceptor>(impl_->io);
        a->open(addr.is_v6() ? tcp::v6() : tcp::v4());
        a->set_option(asio::socket_base::reuse_address(true));
        a->bind(tcp::endpoint(addr, port));
        a->listen();
        impl_->udpSockets.push_back(std::move(u));
        impl_->acceptors.push_back(std::move(a));
      }
      break;
    } catch (const boost::system::system_error& e) {
      impl_->udpSockets.clear();
      impl_->acceptors.clear();
      if (impl_->options.port != 0 || e.code() != asio::error::address_in_use || attempt >= 50) throw;
    }
  }
  impl_->boundPort = port;
  for (auto& u : impl_->udpSockets) impl_->startUdp(*u);
  for (auto& a : impl_->acceptors) impl_->startAccept(*a);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

Upstream::~Upstream() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t Upstream::port() const { return impl_->boundPort; }

std::vector<Arrival> Upstream::arrivals() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->arrivals;
}

size_t Upstream::answersSent() const { return impl_->sent.load(); }

void Upstream::setResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->responder = std::move(responder);
}

}  // namespace zavo::dnsupstream

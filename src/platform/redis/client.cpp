/*
 * Runs Redis commands as coroutines over a bounded pool of connections, with one deadline per
 * command and a back-off shared by all of them. Impl::run refuses commands during a rest, takes a
 * slot, picks an idle connection or makes one, and spawns exchange on that connection's strand.
 * exchange connects if there is no link yet, writes the command and reads the reply, while a timer
 * closes the link at the deadline. The outcome goes to reached or failedToReach, which keep the
 * back-off state. The mutex guards that state and the idle list, and is not held while a coroutine
 * is suspended.
 */
#include "platform/redis/client.hpp"

#include <hiredis/hiredis.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "platform/log/logger.hpp"

namespace asio = boost::asio;

namespace tolvane::redis {

namespace {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;
using tcp = asio::ip::tcp;

// One connection's byte stream, whatever carries it.
class Link {
 public:
  virtual ~Link() = default;
  // The data is only viewed, so the caller keeps it alive until the write has completed.
  virtual asio::awaitable<void> write(std::string_view data) = 0;
  virtual asio::awaitable<std::size_t> readSome(std::span<char> out) = 0;
  virtual void close() = 0;
  // Closed by the peer, or holding bytes nobody asked for: not to be used again.
  virtual bool stale() = 0;
};

// Serves plain sockets and TLS streams alike: lowest_layer() is the socket itself for the former
// and the one underneath for the latter.
template <class Stream>
class StreamLink final : public Link {
 public:
  template <class... Args>
  explicit StreamLink(Args&&... args) : stream(std::forward<Args>(args)...) {}
  asio::awaitable<void> write(std::string_view data) override {
    co_await asio::async_write(stream, asio::buffer(data), asio::use_awaitable);
  }
  asio::awaitable<std::size_t> readSome(std::span<char> out) override {
    co_return co_await stream.async_read_some(asio::buffer(out.data(), out.size()),
                                              asio::use_awaitable);
  }
  void close() override {
    // Closing makes pending operations fail, which is how the deadline gets through to a waiting
    // coroutine. The link is given up anyway, so an error here changes nothing.
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
  }
  bool stale() override {
    char c;
    const ssize_t n = ::recv(stream.lowest_layer().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    // An idle connection in good order has nothing to read, so only "would block" counts as
    // usable. A result of 0 means the peer closed, 1 means unrequested bytes, and any other error
    // a broken socket. The peek leaves the byte where it is.
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  // Public so that connect can reach the concrete socket behind the Link.
  Stream stream;
};

struct ReaderFree {
  void operator()(redisReader* reader) const { redisReaderFree(reader); }
};

// Starts without a link, and that is what tells exchange to connect first. exchange and its timer
// handler refer to the object by address, so it stays in one place on the heap while the pool
// passes its pointer around.
struct Connection {
  explicit Connection(Strand s) : strand(std::move(s)), reader(redisReaderCreate()) {
    if (!reader) throw std::bad_alloc();
  }
  // The exchange and its timer handler both run here, so the handler cannot close the link in the
  // middle of a step of the coroutine.
  Strand strand;
  std::unique_ptr<Link> link;
  // Keeps the bytes of a half-read reply between reads, so it must not outlive its link: after a
  // failure the whole connection is dropped.
  std::unique_ptr<redisReader, ReaderFree> reader;
};

// Copies the reply deeply, nested arrays included, so that the original can be freed at once.
// Texts are copied by length and may contain zero bytes. Types without a case of their own become
// nil.
Reply convert(const redisReply& r) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::string;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::status;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::error;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::integer;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::array;
      out.elements.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) out.elements.push_back(convert(*r.element[i]));
      break;
    default:
      out.type = Reply::Type::nil;
  }
  return out;
}

std::string format(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  char* formatted = nullptr;
  // Writes each word with its length, which makes words binary-safe: {"GET", "a"} becomes
  // "*2\r\n$3\r\nGET\r\n$1\r\na\r\n". The pointers lead into args, which must stay unchanged until
  // this returns.
  const int n = redisFormatCommandArgv(&formatted, static_cast<int>(args.size()), argv.data(),
                                       lengths.data());
  if (n < 0 || formatted == nullptr) throw std::bad_alloc();
  std::string out(formatted, static_cast<std::size_t>(n));
  redisFreeCommand(formatted);
  return out;
}

// The deadline of one exchange: closes the connection when it passes, so that every pending
// operation on it fails. Shared with the timer's handler, which may run after the exchange.
struct Watch {
  // Set when the exchange ends. From then on the handler must not touch the connection, which may
  // be gone.
  bool done = false;
  // Tells a link closed by the deadline from one that broke by itself; to the pending operation
  // both are just errors.
  bool expired = false;
};

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  // Members are initialised in the order of their declaration, so whereText, slots and backoff can
  // draw on url and options. A pool size of 0 is raised to 1, as without a slot every command
  // would wait until its deadline.
  Impl(asio::io_context& context, Url u, ClientOptions o)
      : ioc(context),
        url(std::move(u)),
        options(o),
        whereText(url.redacted()),
        slots(context, std::max<std::size_t>(options.poolSize, 1)),
        backoff(options.backoffMin) {
    // One context serves all TLS connections. A CA file that cannot be loaded throws here, out of
    // the constructor.
    if (url.transport == Url::Transport::tls) {
      tls.emplace(asio::ssl::context::tls_client);
      tls->set_verify_mode(asio::ssl::verify_peer);
      if (options.tlsCaFile.empty()) {
        tls->set_default_verify_paths();
      } else {
        tls->load_verify_file(options.tlsCaFile);
      }
    }
  }

  asio::awaitable<Reply> run(std::vector<std::string> args);
  asio::awaitable<Reply> exchange(Connection& connection, const std::string& formatted,
                                  Clock::time_point deadline);
  asio::awaitable<void> connect(Connection& connection, const Watch& watch);
  static asio::awaitable<Reply> readReply(Connection& connection);
  void failedToReach(const std::string& why);
  void reached();

  asio::io_context& ioc;
  const Url url;
  const ClientOptions options;
  const std::string whereText;
  std::optional<asio::ssl::context> tls;
  // The pool's bound as a semaphore: one buffered message per connection in use.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slots;

  // Guards the four members below; commands may run on several threads.
  std::mutex mutex;
  // Connections with a link and no command on them. The last one returned is the first one reused.
  std::vector<std::unique_ptr<Connection>> idle;
  // The clock's epoch at first, so that nothing is refused before the first failure.
  Clock::time_point restUntil{};
  // Length of the next rest, not of the current one.
  std::chrono::milliseconds backoff;
  bool down = false;
};

asio::awaitable<Reply> Client::Impl::run(std::vector<std::string> args) {
  {
    std::lock_guard lock(mutex);
    // Checked before a slot is taken, so that commands refused during a rest do not queue for
    // connections.
    if (Clock::now() < restUntil) {
      throw Error(Error::Kind::unavailable,
                  "Redis at " + whereText + " is unreachable; trying again shortly");
    }
  }
  const std::string formatted = format(args);
  // Covers the wait for a slot, the connect and the exchange together, so time spent on one is
  // missing from the next.
  const auto deadline = Clock::now() + options.commandTimeout;

  // A message in the channel's buffer stands for a connection in use. With a pool size of 16, a
  // 17th command at the same time finds the buffer full and waits.
  if (!slots.try_send(boost::system::error_code{})) {
    // Both outcomes are looked at: a slot that came free as the deadline passed is still ours.
    asio::steady_timer wait(co_await asio::this_coro::executor, deadline);
    auto [order, sendError, waitError] =
        co_await asio::experimental::make_parallel_group(
            slots.async_send(boost::system::error_code{}, asio::deferred),
            wait.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)waitError;
    if (sendError) {
      throw Error(Error::Kind::timeout,
                  "no connection to Redis at " + whereText + " came free in time");
    }
  }
  // Frees the slot on every way out. It is declared before the connection and so destroyed after
  // it: by the time another command gets the slot, this connection is back in the pool or closed.
  struct Release {
    Impl& impl;
    ~Release() {
      impl.slots.try_receive([](boost::system::error_code) {});
    }
  } release{*this};

  // A pooled connection that Redis closed meanwhile (a restart, its idle timeout) is left
  // behind before the command is written: a command is never sent twice.
  std::unique_ptr<Connection> connection;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (idle.empty()) break;
      connection = std::move(idle.back());
      idle.pop_back();
    }
    // Asked outside the lock, since the connection already belongs to this command alone. The loop
    // ends with a usable connection or with none, in which case a new one is made below.
    if (!connection->link->stale()) break;
    connection.reset();
  }
  if (!connection) connection = std::make_unique<Connection>(asio::make_strand(ioc));
  std::optional<Reply> reply;
  std::optional<Error> failure;
  try {
    // exchange takes the connection and the formatted command by reference. Both live in this
    // coroutine's frame, which stays suspended until exchange has finished.
    reply = co_await asio::co_spawn(connection->strand, exchange(*connection, formatted, deadline),
                                    asio::use_awaitable);
  } catch (const Error& e) {
    failure = e;
  }
  if (failure) {
    // Only a failure to reach Redis starts a rest. A timeout or a broken connection costs this
    // command its connection and leaves the others in the pool.
    if (failure->kind() == Error::Kind::unavailable) failedToReach(failure->what());
    throw *failure;
  }
  // Any reply counts, one of type error included, since it shows that Redis answers.
  reached();
  // The link is missing if the deadline closed it just as the answer came; such a connection is
  // dropped instead of pooled.
  if (connection->link) {
    std::lock_guard lock(mutex);
    idle.push_back(std::move(connection));
  }
  co_return std::move(*reply);
}

asio::awaitable<Reply> Client::Impl::exchange(Connection& connection, const std::string& formatted,
                                              Clock::time_point deadline) {
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(connection.strand, deadline);
  timer.async_wait([watch, &connection](boost::system::error_code ec) {
    // Cancelling comes too late for a handler already queued, which then arrives without an error;
    // the done flag stops that one.
    if (ec || watch->done) return;
    watch->expired = true;
    // There is no link during a name lookup. Then only the flag is set, and connect finds it once
    // the lookup returns.
    if (connection.link) connection.link->close();
  });
  // Declared after the timer, so it runs while the timer still exists, whether the exchange
  // returns or throws.
  struct Finish {
    Watch& watch;
    asio::steady_timer& timer;
    ~Finish() {
      watch.done = true;
      timer.cancel();
    }
  } finish{*watch, timer};

  bool connecting = !connection.link;
  // A connect that had less than half a command's time (the rest went waiting for a free
  // connection) and ran out of it says nothing about Redis: a timeout, not "unreachable".
  const bool fairChance = deadline - Clock::now() >= options.commandTimeout / 2;
  try {
    if (connecting) co_await connect(connection, *watch);
    connecting = false;
    // The deadline may pass just as the connect completes; the command is then not written at all.
    if (watch->expired) throw boost::system::system_error(asio::error::timed_out);
    co_await connection.link->write(formatted);
    Reply reply = co_await readReply(connection);
    if (watch->expired) connection.link.reset();  // closed by the deadline as the answer came
    co_return reply;
  } catch (const Error&) {
    // An Error at this point comes from connect, when Redis refused the login or the database.
    // Such a connection is not fit for commands.
    if (connection.link) connection.link->close();
    connection.link.reset();
    throw;
  } catch (const boost::system::system_error& e) {
    if (connection.link) connection.link->close();
    connection.link.reset();
    // After the deadline the error code only says that the operation was cut off, so the message
    // names the real cause.
    const std::string why = watch->expired ? std::string("no answer in time") : e.code().message();
    // With a timeout of 2000 ms, a command that got its slot after 1200 ms has 800 ms left, under
    // the half it needs. If these run out while it connects, it reports a timeout and starts no
    // rest. A refused connection is reported as unavailable however little time was left.
    if (connecting && (fairChance || !watch->expired)) {
      throw Error(Error::Kind::unavailable, "cannot reach Redis at " + whereText + ": " + why);
    }
    throw Error(watch->expired ? Error::Kind::timeout : Error::Kind::failed,
                "Redis at " + whereText + ": " + why);
  }
}

asio::awaitable<void> Client::Impl::connect(Connection& connection, const Watch& watch) {
  auto executor = connection.strand;
  // A name lookup cannot be cut short: a deadline that passed during it ends the connect here.
  auto inTime = [&watch] {
    if (watch.expired) throw boost::system::system_error(asio::error::timed_out);
  };
  switch (url.transport) {
    case Url::Transport::tcp: {
      tcp::resolver resolver(executor);
      auto endpoints =
          co_await resolver.async_resolve(url.host, std::to_string(url.port), asio::use_awaitable);
      inTime();
      auto link = std::make_unique<StreamLink<tcp::socket>>(executor);
      // Stored before the connect starts, so that the timer has something to close while the
      // connect is pending. The other transports do the same.
      connection.link = std::move(link);
      auto& socket = static_cast<StreamLink<tcp::socket>&>(*connection.link).stream;
      co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      break;
    }
    case Url::Transport::tls: {
      using TlsStream = asio::ssl::stream<tcp::socket>;
      tcp::resolver resolver(executor);
      auto endpoints =
          co_await resolver.async_resolve(url.host, std::to_string(url.port), asio::use_awaitable);
      inTime();
      // The constructor fills tls for exactly this transport.
      connection.link = std::make_unique<StreamLink<TlsStream>>(executor, *tls);
      auto& stream = static_cast<StreamLink<TlsStream>&>(*connection.link).stream;
      co_await asio::async_connect(stream.next_layer(), endpoints, asio::use_awaitable);
      stream.next_layer().set_option(tcp::no_delay(true));
      SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str());
      // Checking the chain alone would accept a valid certificate issued for another host; this
      // compares its names with the URL's host. The callback and the server name above must both
      // be set before the handshake, which uses them.
      stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
      co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      break;
    }
    case Url::Transport::unixSocket: {
      using Socket = asio::local::stream_protocol::socket;
      connection.link = std::make_unique<StreamLink<Socket>>(executor);
      auto& socket = static_cast<StreamLink<Socket>&>(*connection.link).stream;
      co_await socket.async_connect(asio::local::stream_protocol::endpoint(url.path),
                                    asio::use_awaitable);
      break;
    }
  }
  auto check = [this](const Reply& reply, const char* what) {
    if (reply.type == Reply::Type::error) {
      // Only Redis's error code (WRONGPASS, NOAUTH, ERR...): the rest of its text may repeat
      // the command's words, the password among them.
      throw Error(Error::Kind::unavailable, "Redis at " + whereText + " refused " + what + ": " +
                                                reply.text.substr(0, reply.text.find(' ')));
    }
  };
  // Comes before SELECT, because a Redis that demands a login refuses other commands until then.
  if (!url.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    // Without a user, AUTH with the password alone logs in as the default user.
    if (!url.user.empty()) auth.push_back(url.user);
    auth.push_back(url.password);
    // The formatted string is a temporary that lives until the whole co_await expression is done,
    // so the view that write holds stays valid.
    co_await connection.link->write(format(auth));
    check(co_await readReply(connection), "the login");
  }
  // A new connection starts in database 0, so that one needs no SELECT.
  if (url.db != 0) {
    const std::vector<std::string> select{"SELECT", std::to_string(url.db)};
    co_await connection.link->write(format(select));
    check(co_await readReply(connection), "the database");
  }
}

asio::awaitable<Reply> Client::Impl::readReply(Connection& connection) {
  std::array<char, 16384> buffer;
  for (;;) {
    void* raw = nullptr;
    // Asks the reader before the socket. It leaves raw null while the reply is incomplete, so a
    // long reply takes several rounds of reading and feeding.
    if (redisReaderGetReply(connection.reader.get(), &raw) != REDIS_OK) {
      throw boost::system::system_error(asio::error::invalid_argument,
                                        "not an answer of the Redis protocol");
    }
    if (raw != nullptr) {
      auto* reply = static_cast<redisReply*>(raw);
      Reply out = convert(*reply);
      // The reader hands over ownership of the reply, so it is freed here once copied.
      freeReplyObject(reply);
      co_return out;
    }
    const std::size_t n = co_await connection.link->readSome(buffer);
    redisReaderFeed(connection.reader.get(), buffer.data(), n);
  }
}

void Client::Impl::failedToReach(const std::string& why) {
  std::lock_guard lock(mutex);
  if (!down) {
    down = true;
    log::warning("{}; commands fail at once until it answers again", why);
  }
  // Commands that failed together count once.
  const auto now = Clock::now();
  // The first of several failures sets the rest, and the others then find it running. With the
  // default options the rests last 100, 200, 400, 800, 1600 and 3200 ms, then 5000 ms each.
  if (now >= restUntil) {
    restUntil = now + backoff;
    backoff = std::min(backoff * 2, options.backoffMax);
  }
  // The pooled connections lead to the same Redis, so they are given up as well.
  idle.clear();
}

void Client::Impl::reached() {
  std::lock_guard lock(mutex);
  // Leaves restUntil alone: a command that was under way when a rest began does not cut it short
  // by succeeding.
  backoff = options.backoffMin;
  if (down) {
    down = false;
    log::info("Redis at {} answers again", whereText);
  }
}

Client::Client(asio::io_context& ioc, Url url, ClientOptions options)
    : impl_(std::make_shared<Impl>(ioc, std::move(url), options)) {}

Client::~Client() = default;

asio::awaitable<Reply> Client::command(std::vector<std::string> args) {
  auto impl = impl_;  // the pool outlives the command even if the client goes first
  co_return co_await impl->run(std::move(args));
}

const std::string& Client::where() const {
  return impl_->whereText;
}

void Client::probeInBackground() {
  // Holds the client only while it pings: one that is let go ends the probe at its next wake.
  asio::co_spawn(
      impl_->ioc,
      [weak = std::weak_ptr<Impl>(impl_), &ioc = impl_->ioc]() -> asio::awaitable<void> {
        for (;;) {
          Clock::time_point next;
          {
            // The strong reference ends with this block, before the pause. That is why the
            // coroutine has its own reference to the io_context, which must outlive it.
            auto impl = weak.lock();
            if (!impl) co_return;
            try {
              std::vector<std::string> ping{"PING"};
              co_await impl->run(std::move(ping));
              log::info("Redis at {} answers", impl->whereText);
              co_return;
            } catch (const Error&) {
              // Logged by the client when it first fails to reach Redis.
            }
            // Declared after impl, so the mutex is unlocked before the last reference to it can
            // go.
            std::lock_guard lock(impl->mutex);
            // A failure that started no rest, such as a timeout, leaves restUntil in the past; the
            // minimum then keeps the probe from pinging without a pause.
            next = std::max(impl->restUntil, Clock::now() + impl->options.backoffMin);
          }
          asio::steady_timer pause(ioc, next);
          co_await pause.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
}

}  // namespace tolvane::redis

/*
 * Both responders fill in the headers first and then hand over to answer, which sends the status
 * and, unless the method is HEAD, the JSON body. The exception overload unwraps the error and
 * delegates an ApiError to the other one, which in turn calls itself for the first member of a
 * composite.
 */
#include "platform/openapi/serve_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/json/writer.hpp"

namespace tolvane::openapi {

namespace {

constexpr std::string_view kUnknownError = "Unknown error";

int statusFor(int code) {
  return code < 600 ? code : 422;
}

boost::asio::awaitable<void> answer(const http::Request& r, http::ResponseWriter& w, int status,
                                    int code, std::string_view message) {
  w.WriteHeader(status);
  if (r.method != "HEAD") co_await w.Write(errorBody(code, message));
}

}  // namespace

std::string errorBody(int code, std::string_view message) {
  std::string out;
  json::Writer writer(out, json::Options{.escapeHtml = true});
  writer.beginObject().key("code").integer(code).key("message").string(message).endObject();
  return out;
}

boost::asio::awaitable<void> ServeError(const http::Request& r, http::ResponseWriter& w,
                                        const ApiError& error) {
  w.header().set("Content-Type", "application/json");
  if (error.composite) {
    // The list stays in this coroutine's frame while the nested call is awaited, so the reference
    // to its front remains valid.
    std::vector<ApiError> members = flatten(error);
    if (members.empty()) {
      co_await answer(r, w, 500, 500, kUnknownError);
    } else {
      co_await ServeError(r, w, members.front());
    }
    co_return;
  }
  if (!error.allow.empty()) w.header().set("Allow", fmt::format("{}", fmt::join(error.allow, ",")));
  co_await answer(r, w, statusFor(error.code), error.code, error.message);
}

boost::asio::awaitable<void> ServeError(const http::Request& r, http::ResponseWriter& w,
                                        std::exception_ptr error) {
  // The handlers below only copy out what they find, because co_await is not allowed inside a
  // catch block; the answer is sent after them.
  std::optional<ApiError> apiError;
  std::string text(kUnknownError);
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const ApiError& e) {
      apiError = e;
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
  }
  if (apiError) {
    co_await ServeError(r, w, *apiError);
    co_return;
  }
  w.header().set("Content-Type", "application/json");
  co_await answer(r, w, 500, 500, text);
}

}  // namespace tolvane::openapi

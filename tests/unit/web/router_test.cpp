/*
 * Checks route lookup and table validation without running a handler. Routes are added by chained
 * calls, then find returns a pointer to the stored handler or null, and the tests compare those
 * pointers to tell which route was chosen. Conflicting or malformed routes are accepted by add and
 * show up when check is called.
 */
#include "web/router.hpp"

#include <gtest/gtest.h>

namespace qv::web {
namespace {

// The status is captured by value, so the handler stays valid after this function returns.
Handler answering(unsigned status) {
  return [status](Request&) -> boost::asio::awaitable<Response> { co_return Response::of(status); };
}

TEST(Router, MatchesMethodAndExactPath) {
  Router router;
  router.add(Method::post, "/ban-ip", answering(201)).add(Method::get, "/changes", answering(200));
  router.add(Method::post, "/changes", answering(202));
  ASSERT_TRUE(router.check());

  const Handler* get_changes = router.find(Method::get, "/changes");
  ASSERT_NE(get_changes, nullptr);
  // Different addresses show that two methods on one path keep separate handlers.
  EXPECT_NE(router.find(Method::post, "/changes"), get_changes);
  EXPECT_NE(router.find(Method::post, "/ban-ip"), nullptr);

  struct Miss {
    Method method;
    const char* path;
  };
  // Near misses: a wrong method, a trailing slash, other letter case, an empty path. HEAD on
  // /ban-ip misses as well, because that path has a POST route but no GET to fall back to.
  for (auto miss : {Miss{Method::get, "/ban-ip"}, Miss{Method::put, "/ban-ip"}, Miss{Method::post, "/ban-ip/"},
                    Miss{Method::post, "/BAN-IP"}, Miss{Method::get, "/"}, Miss{Method::get, ""},
                    Miss{Method::other, "/changes"}, Miss{Method::head, "/ban-ip"}}) {
    EXPECT_EQ(router.find(miss.method, miss.path), nullptr) << method_name(miss.method) << ' ' << miss.path;
  }
}

TEST(Router, HeadFallsBackToGetUnlessItHasItsOwnRoute) {
  Router router;
  router.add(Method::get, "/a", answering(200)).add(Method::get, "/b", answering(200));
  router.add(Method::head, "/b", answering(204));
  // Equal pointers mean HEAD reuses the very GET entry; /b has its own HEAD route, which wins.
  EXPECT_EQ(router.find(Method::head, "/a"), router.find(Method::get, "/a"));
  EXPECT_NE(router.find(Method::head, "/b"), router.find(Method::get, "/b"));
}

TEST(Router, CheckReportsConflicts) {
  struct Case {
    const char* name;
    Router router;
  };
  std::vector<Case> cases;
  cases.push_back({"twice", Router().add(Method::get, "/a", answering(200)).add(Method::get, "/a", answering(200))});
  cases.push_back({"relative path", std::move(Router().add(Method::get, "a", answering(200)))});
  cases.push_back({"query in path", std::move(Router().add(Method::get, "/a?b", answering(200)))});
  // The null pointer becomes an empty handler, which check must reject.
  cases.push_back({"no handler", std::move(Router().add(Method::get, "/a", nullptr))});
  for (auto& c : cases) {
    EXPECT_FALSE(c.router.check()) << c.name;
  }
  // The counterpart to the first case: one path under two methods is no conflict.
  EXPECT_TRUE(Router().add(Method::get, "/a", answering(200)).add(Method::post, "/a", answering(200)).check());
}

}  // namespace
}  // namespace qv::web

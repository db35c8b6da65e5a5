// What the "redis" section gives the client: the server name, the password
// from the environment, the pool and TLS settings.
#include "datastore/redis/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/tls.h"
#include "datastore/redis/backend.h"

namespace lumatrace::datastore::redis {
namespace {

// The client's options as the row builds them, with start-up's TLS loader.
Result<ClientOptions> clientOptions(const Section& section) {
  auto options = OptionsFrom(section, "tel", app::ClientTLSConfig);
  return {options.value.client, options.err};
}

TEST(GetServerNameTest, TakesHostOfFirstAddress) {
  struct Case {
    std::vector<std::string> addrs;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"10.1.2.3:6379"}, "10.1.2.3"},
      {{"cachehost"}, "cachehost"},
      {{"cachehost:6379", "other:6379"}, "cachehost"},
      {{"rediss://cachehost:6380"}, "cachehost"},
      {{"redis://user:secret@cache.internal:6379/0"}, "cache.internal"},
      {{"rediss://cachehost"}, "cachehost"},
      {{"rediss://[fe80::1]:6380"}, "fe80::1"},
      {{"[::1]:6379"}, "::1"},
      {{"::1"}, "::1"},
      {{"a:b:6379"}, "a:b:6379"},
  };
  for (const Case& c : cases) {
    Section redis;
    redis.Addrs = c.addrs;
    EXPECT_EQ(redis.getServerName(), c.expected)
        << (c.addrs.empty() ? std::string("(none)") : c.addrs.front());
  }
}

// Sets or clears an environment variable for one test and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

Section sampleRedis() {
  Section redis;
  redis.Addrs = {"10.1.2.3:6379", "10.1.2.4:6379"};
  redis.Username = "user";
  redis.Password = "from-file";
  redis.DB = 4;
  redis.ClusterMode = true;
  return redis;
}

TEST(RedisOptionsTest, PasswordFromEnvironmentOnlyWhenNotEmpty) {
  struct Case {
    const char* env;
    std::string expected;
  };
  for (const Case& c :
       {Case{nullptr, "from-file"}, Case{"", "from-file"}, Case{"from-env", "from-env"}}) {
    ScopedEnv env("REDIS_PASSWORD", c.env);
    auto options = clientOptions(sampleRedis());
    ASSERT_TRUE(options.ok()) << options.err.message();
    EXPECT_EQ(options.value.Password, c.expected) << (c.env ? c.env : "(unset)");
  }
}

TEST(RedisOptionsTest, CopiesConnectionSettingsWithoutPoolOrTLS) {
  ScopedEnv env("REDIS_PASSWORD", nullptr);
  Section redis = sampleRedis();
  redis.OverrideTLSServerName = true;  // no effect without a tls section
  auto options = clientOptions(redis);
  ASSERT_TRUE(options.ok()) << options.err.message();
  const auto& o = options.value;
  EXPECT_EQ(o.Addrs, redis.Addrs);
  EXPECT_EQ(o.Username, "user");
  EXPECT_EQ(o.DB, 4);
  EXPECT_TRUE(o.ClusterMode);
  EXPECT_FALSE(o.TLS);
  EXPECT_EQ(o.PoolSize, 0);
  EXPECT_EQ(o.MinIdleConns, 0);
  EXPECT_EQ(o.MaxIdleConns, 0);
  EXPECT_EQ(o.MaxActiveConns, 0);
  EXPECT_EQ(o.PoolTimeout, 0);
  EXPECT_EQ(o.ReadTimeout, 0);
  EXPECT_EQ(o.WriteTimeout, 0);
  EXPECT_EQ(o.ConnMaxIdleTime, 0);
  EXPECT_EQ(o.ConnMaxLifetime, 0);
}

TEST(RedisOptionsTest, CopiesEveryPoolMember) {
  Section redis = sampleRedis();
  redis.Pool = Pool{.PoolSize = 1,
                    .MinIdleConns = 2,
                    .MaxIdleConns = 3,
                    .MaxActiveConns = 4,
                    .ReadTimeout = 5,
                    .WriteTimeout = 6,
                    .PoolTimeout = 7,
                    .ConnMaxIdleTime = 8,
                    .ConnMaxLifetime = 9};
  auto options = clientOptions(redis);
  ASSERT_TRUE(options.ok()) << options.err.message();
  const auto& o = options.value;
  EXPECT_EQ(o.PoolSize, 1);
  EXPECT_EQ(o.MinIdleConns, 2);
  EXPECT_EQ(o.MaxIdleConns, 3);
  EXPECT_EQ(o.MaxActiveConns, 4);
  EXPECT_EQ(o.ReadTimeout, 5);
  EXPECT_EQ(o.WriteTimeout, 6);
  EXPECT_EQ(o.PoolTimeout, 7);
  EXPECT_EQ(o.ConnMaxIdleTime, 8);
  EXPECT_EQ(o.ConnMaxLifetime, 9);
}

TEST(RedisOptionsTest, ServerNameOverrideNeedsTheFlagAndTLS) {
  for (bool override : {false, true}) {
    Section redis = sampleRedis();
    redis.TLS = config::TLS{};  // default client settings, no files to load
    redis.OverrideTLSServerName = override;
    auto options = clientOptions(redis);
    ASSERT_TRUE(options.ok()) << options.err.message();
    ASSERT_TRUE(options.value.TLS);
    EXPECT_NE(options.value.TLS->context, nullptr);
    EXPECT_EQ(options.value.TLS->server_name, override ? "10.1.2.3" : "");
  }
}

TEST(RedisOptionsTest, TLSLoadFailureIsPassedUp) {
  Section redis = sampleRedis();
  redis.TLS = config::TLS{.CAFile = "/nonexistent/ca.pem", .ServerCert = "", .ServerKey = ""};
  auto options = clientOptions(redis);
  ASSERT_FALSE(options.ok());
  EXPECT_THAT(options.err.message(), ::testing::HasSubstr("/nonexistent/ca.pem"));
}

}  // namespace
}  // namespace lumatrace::datastore::redis

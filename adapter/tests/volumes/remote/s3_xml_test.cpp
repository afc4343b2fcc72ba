#include "volumes/remote/s3_xml.hpp"

#include <gtest/gtest.h>

namespace corvane {

TEST(S3Xml, ReadsAListingPageWithEntities) {
  const std::string body = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>bkt</Name><Prefix>d/</Prefix><KeyCount>3</KeyCount><MaxKeys>1000</MaxKeys><Delimiter>/</Delimiter>
  <IsTruncated>true</IsTruncated>
  <Contents><Key>d/a &amp; b&lt;&gt;&quot;&apos;.txt</Key><LastModified>2024-01-02T03:04:05.678Z</LastModified>
    <ETag>&quot;x&quot;</ETag><Size>42</Size><StorageClass>STANDARD</StorageClass></Contents>
  <Contents><Key>d/&#x65E5;&#26412;</Key><LastModified>1970-01-01T00:00:00Z</LastModified><Size>-5</Size></Contents>
  <Contents><Key>d/no-time</Key></Contents>
  <CommonPrefixes><Prefix>d/sub &amp; more/</Prefix></CommonPrefixes>
  <CommonPrefixes><Prefix>d/x/</Prefix></CommonPrefixes>
  <NextContinuationToken>1/abc+=</NextContinuationToken>
</ListBucketResult>)";
  auto page = s3::parse_list_page(body);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->objects.size(), 3u);
  EXPECT_EQ(page->objects[0], (s3::ListedObject{"d/a & b<>\"'.txt", 42, 1704164645}));
  EXPECT_EQ(page->objects[1], (s3::ListedObject{"d/\xe6\x97\xa5\xe6\x9c\xac", 0, 0}));  // negative size: 0
  EXPECT_EQ(page->objects[2], (s3::ListedObject{"d/no-time", 0, std::nullopt}));
  EXPECT_EQ(page->common_prefixes, (std::vector<std::string>{"d/sub & more/", "d/x/"}));
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->next_token, "1/abc+=");

  auto last = s3::parse_list_page("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->truncated);
  EXPECT_FALSE(last->next_token);
  EXPECT_TRUE(last->objects.empty());
}

TEST(S3Xml, AnythingButAListingIsAResponseError) {
  for (std::string body : {"", "not xml", "<Error><Code>NoSuchBucket</Code></Error>", "<ListBucketResult><Contents>"}) {
    auto page = s3::parse_list_page(body);
    ASSERT_FALSE(page) << body;
    EXPECT_EQ(page.error().kind, ErrorKind::Other);
    EXPECT_TRUE(page.error().message.starts_with("response error")) << page.error().message;
  }
}

TEST(S3Xml, ReadsErrorBodies) {
  auto error = s3::parse_error_body(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code><Message>The key &amp; more"
      "</Message><Key>a</Key></Error>");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "NoSuchKey");
  EXPECT_FALSE(s3::parse_error_body("<CopyObjectResult><ETag>x</ETag></CopyObjectResult>"));
  EXPECT_FALSE(s3::parse_error_body(""));
  EXPECT_FALSE(s3::parse_error_body("<Error><Code>"));
}

TEST(S3Xml, TimesToUnixSeconds) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  for (auto c : std::vector<Case>{{"2024-01-02T03:04:05.678Z", 1704164645},
                                  {"2024-01-02T03:04:05Z", 1704164645},
                                  {"2024-01-02T03:04:05.999999999Z", 1704164645},
                                  {"1969-12-31T23:59:59.000Z", -1},
                                  {"2024-02-29T00:00:00.000Z", 1709164800},
                                  {"2024-01-02T03:04:05.Z", std::nullopt},
                                  {"2024-01-02T03:04:05+01:00", std::nullopt},
                                  {"2024-13-02T03:04:05Z", std::nullopt},
                                  {"2024-01-02 03:04:05Z", std::nullopt},
                                  {"", std::nullopt}})
    EXPECT_EQ(s3::parse_iso8601(c.text), c.seconds) << c.text;
  EXPECT_EQ(s3::parse_http_date("Tue, 02 Jan 2024 03:04:05 GMT"), 1704164645);
  EXPECT_EQ(s3::parse_http_date("yesterday"), std::nullopt);
}

}  // namespace corvane

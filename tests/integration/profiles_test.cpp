// Profile and group commands against the simulator.

#include <fstream>

#include <gtest/gtest.h>

#include "proc.hpp"

namespace {

using testing_proc::Outcome;

// Each test gets a fresh SimFixture, so the simulator, key and temporary directory belong to that
// test alone.
class Profiles : public ::testing::Test {
 protected:
  // Writes content byte for byte into the fixture's directory and returns the path. The file goes
  // away when the fixture's destructor removes the directory.
  std::string file(const std::string& name, const std::string& content) {
    std::string path = sim.dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  testing_proc::SimFixture sim;
};

TEST_F(Profiles, GroupsAndProfilesTables) {
  // Group 2 exercises the optional fields. archived adds a suffix to the name, a missing
  // profile_count shows 0, and updated_at 0 shows "updated -". A group without route_id shows
  // active, while route_id 0 prints as 0.
  sim.answer("/v1/groups",
         R"({"groups":[{"id":1,"name":"Default","profile_count":3},)"
         R"({"id":2,"name":"Sub","subscription":true,"updated_at":0,"route_id":0,"import_route":true,"archived":true}]})");
  Outcome r = sim.ctl({"groups"});
  EXPECT_EQ(r.out,
            "ID  NAME            PROFILES  ROUTE   SUBSCRIPTION\n"
            "1   Default         3         active  -\n"
            "2   Sub (archived)  0         0       updated -, imports its routing\n");
  // Profile 4 checks how values are shown: a tab in the name prints as a space, latency -2 as
  // connect only, 1500000 bps as 1.50 Mbps, upload -1 as failed, and running puts * at the start
  // of the row.
  sim.answer("/v1/profiles",
         R"({"profiles":[{"id":4,"group":1,"name":"a\tb","type":"vless","latency_ms":-2,"download_bps":1500000,)"
         R"("upload_bps":-1,"running":true},{"id":5,"group":1,"name":"c","latency_ms":12,"country":"JP","ip_out":"1.2.3.4","address":"x:1"}]})");
  // Repeated --ids are joined with commas into one query value: 4,5 then 6 gives 4,5,6.
  r = sim.ctl({"profiles", "--group", "1", "--ids", "4,5", "--ids", "6", "--name", "^a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "   ID  GROUP  NAME  TYPE   LATENCY       DOWNLOAD   UPLOAD  COUNTRY  EXIT IP  ADDRESS\n"
            "*  4   1      a b   vless  connect only  1.50 Mbps  failed  -        -        -\n"
            "   5   1      c     -      12 ms         -          -       JP       1.2.3.4  x:1\n");
  // The earlier groups call is also among the requests, so only the last one is compared.
  auto reqs = sim.takeRequests();
  EXPECT_EQ(reqs.back(), R"({"method":"GET","path":"/v1/profiles","query":{"group":"1","ids":"4,5,6","name":"^a"}})");
  sim.answer("/v1/profiles", R"({"profiles":[]})");
  EXPECT_EQ(sim.ctl({"profiles"}).out, "No profiles.\n");
  // --json prints the body indented by two spaces; only its first 14 characters are compared.
  EXPECT_EQ(sim.ctl({"groups", "--json"}).out.substr(0, 14), "{\n  \"groups\": ");
}

// A byte that is not UTF-8 costs only its character: the table shows U+FFFD,
// and the raw body keeps the byte.
TEST_F(Profiles, AnswerWithBytesThatAreNotUtf8) {
  // The name and the country both carry bytes that are not UTF-8. The table replaces each such
  // byte with one U+FFFD and pads columns by characters, so the NAME cell "a", U+FFFD, "b" is
  // still six wide.
  std::string body = "{\"profiles\":[{\"id\":4,\"group\":1,\"name\":\"a\xff\x62\",\"country\":\"\xc0\"}]}";
  sim.answer("/v1/profiles", body);
  Outcome r = sim.ctl({"profiles"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "  ID  GROUP  NAME  TYPE  LATENCY  DOWNLOAD  UPLOAD  COUNTRY  EXIT IP  ADDRESS\n"
            "  4   1      a\uFFFD" "b   -     -        -         -       \uFFFD        -        -\n");
  std::string indented =
      "{\n  \"profiles\": [\n    {\n      \"id\": 4,\n      \"group\": 1,\n      \"name\": \"a\xff\x62\",\n"
      "      \"country\": \"\xc0\"\n    }\n  ]\n}\n";
  // --json and a raw call must give the same indented text, with the bytes inside the strings
  // unchanged.
  for (const auto& args : {std::vector<std::string>{"profiles", "--json"}, {"call", "GET", "/v1/profiles"}}) {
    r = sim.ctl(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out, indented) << args[0];
  }
}

TEST_F(Profiles, ImportSizesAndSources) {
  // The one issue has an empty field and no examples, and the only error string holds a newline.
  sim.answer("/v1/import", R"({"group":1,"imported":1,"profile_ids":[9],"failed":1,"warned":0,"issues":[)"
                       R"({"severity":"error","field":"","message":"bad link","count":1,"examples":[]}],"errors":["x\ny"]})");
  // 921600 bytes is 900 KiB, the limit the later message names. This file reaches exactly that
  // size, is accepted, and makes one request.
  std::string exact = file("exact.txt", std::string(921600 - 1, 'a') + "\n");
  Outcome r = sim.ctl({"import", exact, "--no-wait"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sim.takeRequests().size(), 1u);
  // Under the size limit, but escaping grows it past what one request carries.
  std::string grows = file("grows.txt", std::string(900000, '<'));
  r = sim.ctl({"import", grows});
  // Exit status 2 marks a refusal made before anything is sent; the empty request list confirms
  // that.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "ostrelctl import: " + grows + " is too large for one request: split it, or serve it over http and use --url");
  EXPECT_TRUE(sim.takeRequests().empty());

  // One byte past the limit is refused on size alone, before any escaping is considered.
  std::string over = file("over.txt", std::string(921601, 'a'));
  r = sim.ctl({"import", over});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("ostrelctl import: " + over +
                            " holds more than 900 KiB, more than one request carries: split it, or serve it over "
                            "http and use --url\n", 0),
            0u);

  // A file holding only spaces, newlines and tabs counts as empty. Standard input given no text is
  // closed and counts as empty too.
  r = sim.ctl({"import", file("blank.txt", " \n\n \t")});
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "ostrelctl import: " + sim.dir() + "/blank.txt is empty");
  r = sim.ctl({"import", "-"});
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "ostrelctl import: standard input is empty");

  // The bytes before vless are dropped from the text that is sent, and --group 3 is sent as a
  // number. The summary prints the reply's group 1, and the newline in the error prints as a
  // space.
  r = sim.ctl({"import", file("bom.txt", "\xEF\xBB\xBFvless://x#a\n"), "--group", "3", "--no-wait"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Imported 1 profiles into group 1.\n"
            "1 entries failed; 0 were imported with a warning.\n"
            "Error: x y\n"
            "\n"
            "SEVERITY  FIELD  COUNT  MESSAGE   EXAMPLE\n"
            "error     -      1      bad link  -\n");
  EXPECT_EQ(sim.takeRequests().at(0),
            R"({"method":"POST","path":"/v1/import","body":{"as":"profiles","group":3,"text":"vless://x#a\n","wait":false}})");

  // Both requests are taken together: index 1 is the --url one, whose upper-case scheme is
  // accepted and sent unchanged.
  r = sim.ctl({"import", "-", "--no-wait"}, "ss://y#b");
  EXPECT_EQ(r.status, 0);
  r = sim.ctl({"import", "--url", "HTTPS://example.com/sub", "--no-wait"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto reqs = sim.takeRequests();
  EXPECT_EQ(reqs.at(1), R"({"method":"POST","path":"/v1/import","body":{"as":"url","url":"HTTPS://example.com/sub","wait":false}})");

  // A reply with state queued and nothing imported makes the tool point to profiles --group
  // instead of reporting a count.
  sim.answer("/v1/import", R"({"group":4,"state":"queued","imported":0})");
  EXPECT_EQ(sim.ctl({"import", "--url", "http://h/x"}).out,
            "The import into group 4 is still running in Ostrel; see it with: ostrelctl profiles --group 4\n");
}

TEST_F(Profiles, UsageErrors) {
  // Every case must exit with status 2, put "ostrelctl COMMAND: MESSAGE" first on stderr, and send
  // no request.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"import", "f", "--url", "http://x/"}, "give FILE, - or --url, not two of them"},
      {{"import", "--url", "ftp://x/"}, "--url takes an http or https URL, not \"ftp://x/\""},
      {{"import", "--url", "https://"}, "--url takes an http or https URL, not \"https://\""},
      {{"import"}, "give FILE, - for standard input, or --url"},
      {{"sub", "add", "--all", "http://x/"}, "--all goes with sub update"},
      {{"sub", "add"}, "missing URL"},
      {{"sub", "add", "http://x/", "y"}, "unexpected argument \"y\""},
      {{"sub", "add", "http://x/", "--route", "-2"}, "--route wants a routing profile ID"},
      {{"sub", "add", "mailto:x"}, "want an http or https URL, not \"mailto:x\""},
      {{"sub", "update", "--name", "x", "1"}, "--name, --no-auto-update, --no-update, --route and --import-route go with sub add"},
      {{"sub", "update", "--all", "1"}, "give group IDs or --all, not both"},
      {{"sub", "update"}, "give group IDs or --all"},
      {{"sub", "update", "1,,2"}, "not an ID: \"\""},
      {{"sub", "remove"}, "want add or update, not \"remove\""},
      {{"group", "add", "Work", "--no-wait"}, "--no-wait goes with group rm"},
      {{"group", "rename", "x"}, "want add or rm, not \"rename\""},
      {{"group", "rm", "x"}, "not an ID: \"x\""},
      {{"profile", "del", "1"}, "want rm, not \"del\""},
      {{"profile", "rm", "1", "--group", "2"}, "give --group or profile IDs, not both"},
      {{"profile", "rm"}, "give --group or profile IDs"},
      {{"profile", "rm", "--name", "x", "3"}, "--name goes with --group"},
  };
  for (const auto& tc : cases) {
    Outcome r = sim.ctl(tc.args);
    EXPECT_EQ(r.status, 2) << tc.args[0] << " " << tc.err;
    // Only the prefix is compared, so whatever follows the message is not checked.
    std::string want = "ostrelctl " + tc.args[0] + ": " + tc.err + "\n";
    EXPECT_EQ(r.err.substr(0, want.size()), want);
  }
  // None of the cases may reach the simulator.
  EXPECT_TRUE(sim.takeRequests().empty());
}

TEST_F(Profiles, SubAddAndUpdate) {
  // A failed first update still leaves the group added: the result goes to stdout, a summary goes
  // to stderr, and the exit status is 1. With no --name, the IPv6 host without its brackets
  // becomes the name.
  sim.answer("/v1/groups", R"({"group":{"id":6,"name":"h","subscription":true},"update":{"ok":false,"error":"timeout"}})");
  Outcome r = sim.ctl({"sub", "add", "https://user@[2001:db8::1]:8443/s", "--no-wait"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Added group 6 h.\nUpdate: failed: timeout\n");
  EXPECT_EQ(r.err, "error: group 6 was added, but its first update failed\n");
  EXPECT_EQ(sim.takeRequests().at(0),
            R"({"method":"POST","path":"/v1/groups","body":{"auto_update":true,"name":"2001:db8::1","update":true,"url":"https://user@[2001:db8::1]:8443/s","wait":false}})");

  sim.answer("/v1/groups", R"({"group":{"id":7,"name":"s","subscription":true},"update":null})");
  r = sim.ctl({"sub", "add", "http://h.example:8080/x", "--name", "s", "--no-auto-update", "--route", "3", "--import-route"});
  // update null shows that the first update is still running.
  EXPECT_EQ(r.out, "Added group 7 s.\nThe first update is still running in Ostrel; see it with: ostrelctl groups\n");
  std::string sent = sim.takeRequests().at(0);
  // The request is checked in two parts because a timeout field with an unfixed value sits between
  // route_id and update.
  EXPECT_EQ(sent.rfind(R"({"method":"POST","path":"/v1/groups","body":{"import_route":true,"name":"s","route_id":3,"timeout":)", 0), 0u) << sent;
  EXPECT_NE(sent.find(R"(,"update":true,"url":"http://h.example:8080/x"}})"), std::string::npos) << sent;

  sim.answer("/v1/groups/4/update", R"({"group":{"id":4},"update":{"ok":true,"added":1,"updated":2,"removed":3,"kept":4}})");
  // Group 3 gets a 404 while 4 succeeds and 5 is still running. IDs from "3,4" and "5" are all
  // updated; the running one is listed apart and left out of the count, so 1 of 2 failed.
  sim.reply("/v1/groups/3/update", sim::Reply::error(404, "not_found", "no group 3"));
  sim.answer("/v1/groups/5/update", R"({"group":{"id":5},"update":null})");
  r = sim.ctl({"sub", "update", "3,4", "5", "--no-wait"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "GROUP  RESULT\n"
            "3      failed: no group 3\n"
            "4      1 added, 2 updated, 3 removed, 4 kept\n"
            "Still updating in Ostrel: 5; see them with: ostrelctl groups\n");
  EXPECT_EQ(r.err, "error: 1 of 2 updates failed\n");
  // Without --no-wait, the JSON holds both results, with zero counts for the failed group, and the
  // exit status is still 1.
  r = sim.ctl({"sub", "update", "3,4", "--json"});
  EXPECT_EQ(r.out,
            "{\n  \"results\": [\n    {\n      \"id\": 3,\n      \"ok\": false,\n      \"error\": \"no group 3\",\n"
            "      \"added\": 0,\n      \"updated\": 0,\n      \"removed\": 0,\n      \"kept\": 0\n    },\n"
            "    {\n      \"id\": 4,\n      \"ok\": true,\n      \"added\": 1,\n      \"updated\": 2,\n"
            "      \"removed\": 3,\n      \"kept\": 4\n    }\n  ]\n}\n");
  EXPECT_EQ(r.status, 1);
  // A single failed group prints no table, only the server's code and message on stderr.
  r = sim.ctl({"sub", "update", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: not_found: no group 3\n");

  // An empty results list is not a failure: the tool exits 0 and prints a message.
  sim.answer("/v1/groups/update", R"({"results":[]})");
  r = sim.ctl({"sub", "update", "--all"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No subscription groups to update.\n");
}

TEST_F(Profiles, GroupAndProfileDeletion) {
  // state stopping, sent with --no-wait, makes the tool report that the deletion waits for the
  // running profile to stop.
  sim.answer("/v1/groups/5", R"({"deleted":1,"state":"stopping"})");
  Outcome r = sim.ctl({"group", "rm", "5", "--no-wait"});
  EXPECT_EQ(r.out, "Ostrel is stopping the running profile; it deletes group 5 after that.\n");
  sim.answer("/v1/groups", R"({"group":{"id":8,"name":"Work","subscription":false}})");
  r = sim.ctl({"group", "add", "Work"});
  EXPECT_EQ(r.out, "Added group 8 Work.\n");
  sim.answer("/v1/profiles", R"({"deleted":3})");
  r = sim.ctl({"profile", "rm", "--group", "2", "--name", "^x", "--no-wait"});
  EXPECT_EQ(r.out, "Deleted 3 profiles.\n");
  // Index 1 is the group add; indices 0 and 2 are the deletions, each carrying wait false from
  // --no-wait.
  auto reqs = sim.takeRequests();
  EXPECT_EQ(reqs.at(0), R"({"method":"DELETE","path":"/v1/groups/5","body":{"wait":false}})");
  EXPECT_EQ(reqs.at(2), R"({"method":"DELETE","path":"/v1/profiles","body":{"group":2,"name":"^x","wait":false}})");
}

}  // namespace

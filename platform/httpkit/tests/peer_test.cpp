// The engine on loopback sockets against real clients: curl and Python's
// http.client.
#include "loop_port.h"
#include "site.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

void setup(RpHandle h) {
    RpAddObjects(h, site::objects(), site::objectCount());
    RpAddUser(h, "admin", "secret", 1, 0, 0);
}

void quiet(int, const char*) {}

std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class HttpkitPeers : public ::testing::Test {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/httpkit-peers-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_EQ(mkdir((root + "/log").c_str(), 0755), 0);
        std::ofstream(root + "/log/QDN0011.cfg") << "config";
        loop::Options o;
        o.root = root;
        o.setup = setup;
        o.config.log = quiet;
        ASSERT_TRUE(loop::start(o));
        base = "http://127.0.0.1:" + std::to_string(loop::port());
    }
    void TearDown() override {
        loop::stop();
        run("rm -rf '" + root + "'");
    }

    std::string curl(const std::string& args) {
        return run("/usr/bin/curl -s --max-time 20 " + args + " 2>&1");
    }
    std::string python(const std::string& script) {
        std::ofstream(root + "/client.py") << script;
        return run("/usr/bin/python3 " + root + "/client.py " + std::to_string(loop::port()) + " 2>&1");
    }
    std::string token(const std::string& page) {
        return site::tokenOf(curl("-u admin:secret " + base + page));
    }

    std::string root, base;
};

TEST_F(HttpkitPeers, CurlKeepsTheConnectionAliveUnderHttp11AndHeadHasNoBody) {
    std::string out = curl("-o /dev/null -o /dev/null -w '%{num_connects} %{http_code}\\n' " + base +
                           "/index.html " + base + "/Images/Logo");
    EXPECT_EQ(out, "1 200\n0 200\n");
    std::string head = curl("-I " + base + "/index.html");
    EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: 17"), std::string::npos);
    EXPECT_EQ(head.find("home"), std::string::npos);
    EXPECT_NE(head.find("X-Content-Type-Options: nosniff"), std::string::npos);
}

TEST_F(HttpkitPeers, HttpClientKeepsTheConnectionAliveUnder10And11) {
    std::string out = python(R"(
import http.client, sys
port = int(sys.argv[1])
for vsn in (10, 11):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c._http_vsn = vsn
    c._http_vsn_str = "HTTP/1.0" if vsn == 10 else "HTTP/1.1"
    hdrs = {"Connection": "keep-alive"} if vsn == 10 else {}
    socks = []
    for path in ("/index.html", "/Images/Logo", "/index.html"):
        c.request("GET", path, headers=hdrs)
        r = c.getresponse()
        body = r.read()
        socks.append(id(c.sock))
        print(vsn, r.status, len(body), r.getheader("Connection"))
    c.request("HEAD", "/index.html", headers=hdrs)
    r = c.getresponse()
    print(vsn, "HEAD", r.status, r.getheader("Content-Length"), len(r.read()))
    print(vsn, "same socket", len(set(socks)) == 1)
    c.close()
)");
    EXPECT_EQ(out, "10 200 17 keep-alive\n10 200 11 keep-alive\n10 200 17 keep-alive\n"
                   "10 HEAD 200 17 0\n10 same socket True\n"
                   "11 200 17 None\n11 200 11 None\n11 200 17 None\n11 HEAD 200 17 0\n"
                   "11 same socket True\n");
}

TEST_F(HttpkitPeers, CurlUploadsOfOneByteAnd600KbPassWithExpect) {
    for (size_t size : {size_t{1}, size_t{600 * 1024}}) {
        SCOPED_TRACE(size);
        std::string content;
        for (size_t i = 0; i < size; i++)
            content.push_back(static_cast<char>("\r\n-xyz\0"[i % 7]));
        std::ofstream(root + "/up.bin", std::ios::binary) << content;
        std::string t = token("/Upload");
        ASSERT_EQ(t.size(), 32u);
        std::string out = curl("-v -u admin:secret -H 'Expect: 100-continue' -F FormToken=" + t +
                               " -F Label=peer -F File=@" + root + "/up.bin -o /dev/null -w 'code=%{http_code}\\n' " +
                               base + "/Forms/Upload");
        EXPECT_NE(out.find("HTTP/1.1 100 Continue"), std::string::npos) << out;
        EXPECT_NE(out.find("code=200"), std::string::npos) << out;
        EXPECT_EQ(readFile(root + "/log/up.bin"), content);
    }
}

TEST_F(HttpkitPeers, PathsOutsideTheTreeAndOversizedHeadsAreRefused) {
    struct Case {
        std::string args;
        const char* code;
    };
    const Case cases[] = {
        {"--path-as-is " + base + "/FS/../x", "400"},
        {base + "/FS/%2e%2e/x", "400"},
        {base + "/FS/log/%00", "400"},
        {base + "/%00", "400"},
        {"-H 'X-Big: " + std::string(9 * 1024, 'a') + "' " + base + "/index.html", "431"},
        {base + "/FS/log/QDN0011.cfg", "200"},
        {base + "/FS/log/none.cfg", "404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.substr(0, 60));
        EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + c.args), c.code);
    }
    EXPECT_EQ(curl(base + "/FS/log/QDN0011.cfg"), "config");
}

} // namespace

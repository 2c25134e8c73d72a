// The web access of the real tesmirad, headless on the virtual bus, over
// real sockets: the token guards every request, the REST interface reads
// topics and items and writes along the poke path with the poke's own
// result texts, bad requests get their 4xx, /metrics is valid Prometheus
// text, and WebSocket clients get the values they subscribed to.
#include "Http.h"
#include "Shipped.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QWebSocket>
#include <QtTest>

namespace {

// Parses the Prometheus text format (version 0.0.4) strictly enough to
// catch what a scraper rejects: every sample belongs to a metric announced
// by # HELP and # TYPE before it, names and labels are well formed, values
// are numbers, counters end in _total. Returns the samples by their name
// with labels, and "TYPE name" with 1 for a counter, 0 for a gauge; or the
// first fault in *fault.
QHash<QString, double> parseMetrics(const QByteArray& text, QString* fault)
{
  static const QRegularExpression help(R"(^# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*$)");
  static const QRegularExpression type(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped)$)");
  static const QRegularExpression sample(
    R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*",?)*\})? (\S+)$)");
  QHash<QString, double> out;
  QHash<QString, QString> types;
  QSet<QString> helped;
  const QList<QByteArray> lines = text.split('\n');
  if (!text.endsWith('\n'))
    *fault = QStringLiteral("the text does not end with a line feed");
  for (qsizetype i = 0; i < lines.size() && fault->isEmpty(); ++i) {
    const QString line = QString::fromUtf8(lines[i]);
    QRegularExpressionMatch m;
    if (line.isEmpty() && i == lines.size() - 1)
      continue;
    if ((m = help.match(line)).hasMatch()) {
      helped.insert(m.captured(1));
    } else if ((m = type.match(line)).hasMatch()) {
      if (types.contains(m.captured(1)))
        *fault = QStringLiteral("line %1: a second TYPE for %2").arg(i + 1).arg(m.captured(1));
      types.insert(m.captured(1), m.captured(2));
      out.insert("TYPE " + m.captured(1), m.captured(2) == "counter" ? 1 : 0);
    } else if ((m = sample.match(line)).hasMatch()) {
      const QString name = m.captured(1);
      bool ok = false;
      const double v = m.captured(3).toDouble(&ok);
      if (!types.contains(name) || !helped.contains(name))
        *fault = QStringLiteral("line %1: %2 has no HELP or TYPE before it").arg(i + 1).arg(name);
      else if (!ok && m.captured(3) != "NaN" && !m.captured(3).endsWith("Inf"))
        *fault = QStringLiteral("line %1: the value is no number").arg(i + 1);
      else if (types.value(name) == "counter" && !name.endsWith("_total"))
        *fault = QStringLiteral("line %1: the counter %2 does not end in _total").arg(i + 1).arg(name);
      else if (out.contains(name + m.captured(2)))
        *fault = QStringLiteral("line %1: a second sample of %2").arg(i + 1).arg(name + m.captured(2));
      out.insert(name + m.captured(2), v);
    } else {
      *fault = QStringLiteral("line %1 is malformed: %2").arg(i + 1).arg(line);
    }
  }
  return out;
}

QJsonValue parsed(const HttpReply& r) { return QJsonDocument::fromJson("[" + r.body + "]").array().at(0); }

// The values of key in the objects of list, in order; *found is the object
// whose key has the value wanted.
QStringList column(const QJsonArray& list, const char* key, const char* wanted, QJsonObject* found)
{
  QStringList out;
  for (const QJsonValue& v : list) {
    out << v[key].toString();
    if (v[key] == wanted)
      *found = v.toObject();
  }
  return out;
}

// A table's "Name: value" as the request's headers (none when empty).
QList<QPair<QByteArray, QByteArray>> headerList(const QByteArray& header)
{
  const qsizetype colon = header.indexOf(": ");
  if (colon < 0)
    return {};
  return {{header.left(colon), header.mid(colon + 2)}};
}

// A WebSocket client of /api/live keeping every value and error it gets.
struct LiveClient {
  QWebSocket ws;
  QList<QJsonObject> got;
  LiveClient()
  {
    QObject::connect(&ws, &QWebSocket::textMessageReceived, [this](const QString& text) {
      const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
      if (doc.isObject())
        got.append(doc.object());
      for (const QJsonValue& v : doc.array())
        got.append(v.toObject());
    });
  }
  void open(quint16 port, const QByteArray& path, const QList<QPair<QByteArray, QByteArray>>& headers)
  {
    QNetworkRequest rq(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port) + QString::fromLatin1(path)));
    for (const auto& [k, v] : headers)
      rq.setRawHeader(k, v);
    ws.open(rq);
  }
  bool has(const QString& topic, const QString& item, const QString& value = {}) const
  {
    for (const QJsonObject& o : got)
      if (o["topic"] == topic && o["item"] == item && (value.isNull() || o["value"] == value))
        return true;
    return false;
  }
  // The latest refusal (values of the subscribed items keep coming meanwhile).
  QString error() const
  {
    for (auto it = got.crbegin(); it != got.crend(); ++it)
      if (it->contains("error"))
        return (*it)["error"].toString();
    return {};
  }
};

}

class TestWeb : public QObject {
  Q_OBJECT
  processrig::Program server;
  quint16 port = freePort();
  QByteArray token;

  HttpReply call(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
                 QList<QPair<QByteArray, QByteArray>> headers = {})
  {
    headers.prepend({"Authorization", "Bearer " + token});
    return http(port, method, target, headers, body);
  }
  QString item(const QByteArray& topic, const QByteArray& item)
  {
    return parsed(call("GET", "/api/topics/" + topic + "/items/" + item)).toObject().value("value").toString();
  }

private slots:
  void initTestCase()
  {
    QVERIFY(server.write("user.ini", "[Menu Settings]\nEchoLinkPokes=True\n"));
    QVERIFY2(startWeb(server, port,
                      "[Communication]\nInterfaceName=SIM\n[Settings]\nPollParametersOnInit=True\nPollTime=20\n"),
             server.output().constData());
    QFile f(tokenFile(server, port));
    QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(f.fileName()));
    token = f.readAll().trimmed();
    QCOMPARE(f.permissions() & 0x7777, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
  }

  // The console names the address with the token; every way of presenting
  // the token works, and nothing else does.
  void access_data()
  {
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("status");
    const auto row = [](const char* name, const char* target, const char* header, int status) {
      QTest::newRow(name) << QByteArray(target) << QByteArray(header) << status;
    };
    row("none", "/api/server", "", 401);
    row("wrong bearer", "/api/server", "Authorization: Bearer 0123456789abcdef0123456789abcdef", 401);
    row("bearer", "/api/server", "Authorization: Bearer %T", 200);
    row("cookie", "/metrics", "Cookie: a=b; tesmira_token=%T", 200);
    row("wrong cookie", "/metrics", "Cookie: tesmira_token=x%T", 401);
    row("unknown path without token", "/nothing", "", 401);
    row("query", "/api/server?token=%T&x=1", "", 302);
  }
  void access()
  {
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, header);
    QFETCH(int, status);
    QVERIFY(server.output().contains("Dashboard at http://127.0.0.1:" + QByteArray::number(port) + "/?token=" + token +
                                     "\n"));
    const HttpReply r = http(port, "GET", target.replace("%T", token), headerList(header.replace("%T", token)));
    QCOMPARE(r.status, status);
    if (status == 302) {
      // Kept by the browser, out of reach of the page's scripts; the
      // address it goes to no longer shows the token.
      QCOMPARE(r.header("Set-Cookie"), "tesmira_token=" + token + "; HttpOnly; SameSite=Strict; Path=/");
      QCOMPARE(r.header("Location"), QByteArray("/api/server?x=1"));
    }
  }

  // Topics with their instruments, items in reading order, single items.
  void topicsAndItems()
  {
    QJsonObject c3;
    const QStringList names = column(parsed(call("GET", "/api/topics")).toArray(), "topic", "C(3)", &c3);
    QVERIFY2(names.indexOf("C(2)") < names.indexOf("C(3)") && names.indexOf("C(0)") >= 0, qPrintable(names.join(' ')));
    QCOMPARE(c3["device"].toString(), QString("DMFC"));
    QCOMPARE(c3["channel"].toInt(), 3);
    QVERIFY(c3["items"].toInt() > 100);

    // Each item with what it is: the metadata TopicItemInfo and $meta give.
    QJsonObject measure;
    const QStringList itemNames =
      column(parsed(call("GET", "/api/topics/C(3)/items")).toArray(), "item", "P(8)", &measure);
    QVERIFY2(itemNames.indexOf("P(8)") >= 0 && itemNames.indexOf("P(8)") < itemNames.indexOf("P(9)") &&
               itemNames.indexOf("P(9)") < itemNames.indexOf("P(10)"),
             qPrintable(itemNames.join(' ')));
    QCOMPARE(measure["name"].toString(), QString("measure"));
    QCOMPARE(measure["unit"].toString(), QString("1/320 %"));
    QCOMPARE(measure["capacity"].toString(), QString("100 ln/min"));
    QCOMPARE(measure["access"].toString(), QString("R"));
    QCOMPARE(measure["max"].toDouble(), 41942.0);
    // Names compare without regard to case, as on the link; a single item
    // also brings its description and the meanings of its values.
    const HttpReply one = call("GET", "/api/topics/c(3)/items/p(28)");
    QCOMPARE(one.status, 200);
    QCOMPARE(parsed(one)["value"].toString(), server.get("C(3)", "P(28)"));
    QCOMPARE(parsed(one)["values"]["8"].toString(), QString("Power-up alarm"));
    QCOMPARE(parsed(one)["description"].toString(), QString("Alarm and status bits of the channel"));
    // Measure and setpoint count in 1/320 %; other items have units of their own or none.
    QCOMPARE(parsed(call("GET", "/api/topics/C(3)/items/P(9)"))["unit"].toString(), QString("1/320 %"));
    QCOMPARE(parsed(one)["unit"].toString(), QString());
    // The identification string says the device type (its first character).
    QCOMPARE(parsed(call("GET", "/api/topics/C(3)/items/P(1)"))["deviceType"].toInt(), 4);
    QVERIFY(parsed(call("GET", "/api/topics/C(3)/items/P(2)"))["deviceType"].isUndefined());
  }

  // A write is a poke: its result, or the poke's reason with a status that
  // says what kind of refusal it is. Bad requests change nothing.
  void writes_data()
  {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("answer");
    const auto row = [](const char* name, const char* method, const QByteArray& target, const QByteArray& body,
                        const char* header, int status, const char* answer) {
      QTest::newRow(name) << QByteArray(method) << target << body << QByteArray(header) << status << QString(answer);
    };
    const QByteArray sp = "/api/topics/C(3)/items/P(9)";
    const char* typeDiffers = "Type of parameter sent differs from type on module";
    const char* otherSite = "not written: the request comes from a page of another site";
    row("setpoint", "PUT", sp, "40", "", 200, "OK");
    row("JSON number", "PUT", sp, "{\"value\": 45}", "Content-Type: application/json", 200, "OK");
    row("own page", "PUT", sp, "35", "Origin: http://127.0.0.1:%P", 200, "OK");
    row("text into a number", "PUT", sp, "abc", "", 422, typeDiffers);
    row("no item", "PUT", "/api/topics/C(3)/items/P(511)", "1", "", 404, "no item P(511) on topic C(3)");
    row("no topic", "PUT", "/api/topics/C(99)/items/P(9)", "1", "", 404, "no topic C(99)");
    row("other site", "PUT", sp, "20", "Origin: http://plant.example:%P", 403, otherSite);
    row("other site's referer", "PUT", sp, "20", "Referer: http://127.0.0.2:%P/", 403, otherSite);
    row("invalid JSON", "PUT", sp, "{\"value\": ", "Content-Type: application/json", 400, "the body is not valid JSON");
    row("body of 64 KiB", "PUT", sp, QByteArray(64 * 1024, 'x'), "", 422, typeDiffers);
    row("body over 64 KiB", "PUT", sp, QByteArray(64 * 1024 + 1, 'x'), "", 413, "the body is longer than 65536 bytes");
    // Cut off while it comes in: the server never holds more.
    row("body of 4 MiB", "PUT", sp, QByteArray(4 << 20, 'x'), "", 413, "the request is longer than 131072 bytes");
    row("wrong method", "POST", sp, "20", "", 405, "POST is not allowed on /api/topics/C(3)/items/P(9)");
    row("unknown path", "GET", "/api/nothing", "", "", 404, "no such path: /api/nothing");
  }
  void writes()
  {
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, header);
    QFETCH(int, status);
    QFETCH(QString, answer);
    // The server's own polling of the setpoint never writes it: what the
    // item holds after a refusal is what the last accepted write left.
    const QString before = item("C(3)", "P(9)");
    const HttpReply r = call(method, target, body, headerList(header.replace("%P", QByteArray::number(port))));
    QCOMPARE(r.status, status);
    const QJsonObject o = parsed(r).toObject();
    QCOMPARE(status == 200 ? o["result"].toString() : o["error"].toString(), answer);
    if (status == 200) {
      const QString written = o["value"].toString();
      QVERIFY(server.until([&] { return qAbs(item("C(3)", "P(9)").toDouble() - written.toDouble()) < 0.01; }));
      QVERIFY(server.output().contains("(linkpoke from client) [HTTP]"));
    } else if (status != 422) {
      QCOMPARE(item("C(3)", "P(9)"), before);
    }
  }

  // /metrics is valid Prometheus text with the bus's state, the counters
  // and the channels' values; a written setpoint shows up there, a value the
  // instrument refused counts under its error code.
  void metrics()
  {
    QCOMPARE(call("PUT", "/api/topics/C(3)/items/P(9)", "abc").status, 422);
    QCOMPARE(call("PUT", "/api/topics/C(3)/items/P(9)", "55").status, 200);
    QHash<QString, double> m;
    QString fault;
    const QString setpoint = "tesmira_item_value{topic=\"C(3)\",item=\"P(9)\",name=\"setpoint\"}";
    QVERIFY2(server.until([&] {
      const HttpReply r = call("GET", "/metrics");
      m = parseMetrics(r.body, &fault);
      return r.status == 200 &&
             (!fault.isEmpty() || (m.value(setpoint) == 55 && m.value("tesmira_values_per_second") > 0 &&
                                   m.value("tesmira_poll_cycle_seconds") > 0));
    }), qPrintable(m.keys().filter("C(3)").join('\n')));
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    // What each metric is, as shipped (tests/web/metrics-help.txt).
    const QStringList help = QString::fromUtf8(call("GET", "/metrics").body).split('\n').filter(QRegularExpression("^# "));
    const QString diff = shipped::differs(help, "tests/web/metrics-help.txt");
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    QVERIFY(m.value("tesmira_errors_total{code=\"5\"}") >= 1);
    QVERIFY(m.value("tesmira_replies_total") > 100);
    const QJsonObject counters = parsed(call("GET", "/api/server"))["counters"].toObject();
    QVERIFY(counters["replies"].toDouble() >= m.value("tesmira_replies_total") && counters["errors"].toDouble() >= 1);
    // A full cycle waits at least one polling time after its last batch.
    QVERIFY(m.value("tesmira_poll_cycle_seconds") >= m.value("tesmira_poll_time_seconds"));
    QCOMPARE(m.value("tesmira_bus_state{state=\"Normal polling\"}", -1), 1.0);
    QCOMPARE(m.value("tesmira_bus_state{state=\"Idle\"}", -1), 0.0);
    QCOMPARE(m.value("tesmira_polling", -1), 1.0);
    QCOMPARE(m.value("tesmira_channels", -1), 8.0);
    QVERIFY(m.value("tesmira_values_total") > 100);
    QVERIFY(m.contains("tesmira_item_value{topic=\"C(3)\",item=\"P(8)\",name=\"measure\"}"));
  }

  // The bus unplugged under the server: the page and the scraper learn why
  // it does not poll, and a write is refused with that reason.
  void lostBus()
  {
    // A second world: the link clients of this process follow it until the end.
    const auto restore = qScopeGuard([env = QProcessEnvironment::systemEnvironment()] {
      for (const char* name : {"TESMIRA_HOME", "XDG_RUNTIME_DIR"})
        qputenv(name, env.value(name).toLocal8Bit());
    });
    processrig::Bus bus;
    processrig::Program p;
    const quint16 own = freePort();
    p.env.insert("TESMIRA_COM3", p.home.file("ttyBUS"));
    QVERIFY2(!bus.serve("pty", p.home.file("ttyBUS")).isEmpty(), qPrintable(bus.error));
    QVERIFY(startWeb(p, own, "[Communication]\nInterfaceName=COM3\nAutoIncreaseBaudrate=False\n"));
    QVERIFY(p.until([&] { return p.get("Server", "ComStatus") == "Normal polling"; }, 30000));
    QFile f(tokenFile(p, own));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QPair<QByteArray, QByteArray>> auth{{"Authorization", "Bearer " + f.readAll().trimmed()}};
    bus.unplug();
    QVERIFY(p.until([&] { return p.get("Server", "Status") == "Polling failure"; }, 15000));
    const HttpReply w = http(own, "PUT", "/api/topics/C(3)/items/P(9)", auth, "8000");
    QCOMPARE(w.status, 409);
    const QString reason = parsed(w)["error"].toString();
    QVERIFY2(reason.startsWith("not written: the communication to SORANET is lost ("), qPrintable(reason));
    const QJsonObject s = parsed(http(own, "GET", "/api/server", auth)).toObject();
    QCOMPARE(s["polling"].toBool(true), false);
    QCOMPARE("not written: " + s["notPollingReason"].toString(), reason);
    QString fault;
    const QHash<QString, double> m = parseMetrics(http(own, "GET", "/metrics", auth).body, &fault);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QCOMPARE(m.value("tesmira_polling", -1), 0.0);
    QCOMPARE(m.value("tesmira_bus_state{state=\"Polling failure\"}", -1), 1.0);
  }

  // A subscriber gets the current values, then a poked setpoint as soon as
  // the item takes it (the deadline is only a margin for a loaded machine),
  // and nothing of what it did not subscribe to.
  void live()
  {
    LiveClient c;
    c.open(port, "/api/live", {{"Authorization", "Bearer " + token}});
    QTRY_VERIFY_WITH_TIMEOUT(c.ws.state() == QAbstractSocket::ConnectedState, 10000);
    c.ws.sendTextMessage("{\"subscribe\": [\"C(3)/P(9)\", \"c(2)\"]}");
    QTRY_VERIFY_WITH_TIMEOUT(c.has("C(3)", "P(9)") && c.has("C(2)", "P(8)"), 10000);
    QVERIFY(server.put("C(3)", "P(9)", "33"));
    QTRY_VERIFY_WITH_TIMEOUT(c.has("C(3)", "P(9)", "33"), 5000);
    for (const QJsonObject& o : c.got)
      QVERIFY2(o["topic"] == "C(2)" || (o["topic"] == "C(3)" && o["item"] == "P(9)"),
               QJsonDocument(o).toJson().constData());
    // Bad messages are answered and change nothing.
    c.ws.sendTextMessage("{\"subscribe\": ");
    QTRY_COMPARE_WITH_TIMEOUT(c.error(), QString("the message is not a JSON object"), 5000);
    QJsonArray many;
    for (int i = 0; i <= 1000 - 2; ++i)
      many.append(QString("C(3)/P(%1)").arg(i));
    c.ws.sendTextMessage(QJsonDocument(QJsonObject{{"subscribe", many}}).toJson());
    QTRY_COMPARE_WITH_TIMEOUT(c.error(), QString("too many subscriptions (at most 1000)"), 5000);
    QVERIFY(!c.has("C(3)", "P(1)"));
    // One fewer makes exactly the most a client may hold.
    many.removeLast();
    c.ws.sendTextMessage(QJsonDocument(QJsonObject{{"subscribe", many}}).toJson());
    QTRY_VERIFY_WITH_TIMEOUT(c.has("C(3)", "P(1)"), 5000);
  }

  // The handshake is checked like a request: token, path, the page's site.
  void liveRefused_data()
  {
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<bool>("withToken");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no token") << QByteArray("/api/live") << QByteArray() << false << "a token is required";
    QTest::newRow("other path") << QByteArray("/api/topics") << QByteArray() << true << "no such path: /api/topics";
    QTest::newRow("other site") << QByteArray("/api/live") << QByteArray("http://plant.example") << true
                                << "the connection comes from a page of another site";
  }
  void liveRefused()
  {
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, origin);
    QFETCH(bool, withToken);
    QFETCH(QString, reason);
    LiveClient c;
    QList<QPair<QByteArray, QByteArray>> headers;
    if (withToken)
      headers.append({"Cookie", "tesmira_token=" + token});
    if (!origin.isEmpty())
      headers.append({"Origin", origin});
    c.open(port, path, headers);
    QTRY_VERIFY_WITH_TIMEOUT(c.ws.closeCode() != QWebSocketProtocol::CloseCodeNormal, 10000);
    QCOMPARE(c.ws.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    QCOMPARE(c.ws.closeReason(), reason);
  }
};

QTEST_GUILESS_MAIN(TestWeb)
#include "tst_web.moc"

// ovlctl's command groups; each returns the process exit status. args exclude the group word.
#pragma once
#include <string>
#include <vector>

using Args = std::vector<std::string>;

int cmdReg(const Args& args);      // reg query|set|delete
int cmdCipher(const Args& args);   // cipher encrypt|decrypt
int cmdVersion(const Args& args);  // version FILE
int cmdTrace(const Args& args);    // trace init|event|action|count|heartbeat|log|filter|batch
int cmdSend(const Args& args);     // send [--port N] JSON
int cmdService(const Args& args);  // service query|start|stop NAME
int cmdStatsd(const Args& args);   // statsd messages [--port N] [--after ID]
int cmdMsgcenter(const Args& args);  // msgcenter push|drop|mode|fault|clients|pid
int cmdStatus(const Args& args);   // status [--json]
int cmdPort(const Args& args);     // port

// A file's four-part version ("3.0.0.1"); false with the reason in words.
bool readFileVersion(const std::string& file, std::string& version, std::string& why);

// The local service between the daemon and the client library. Both halves are
// generated from this file at build time; field ids and types are the wire format,
// so they never change.

namespace cpp zukronrpc

// An error status of the engine or the settings reader: its code (always
// negative) and its details JSON text, or "" when the status had none.
exception thrift_zuerr {
  1: i32 code,
  2: string json
}

service zukronrpc {
  string getKronAttrJson(1: string kronAttrName) throws (1: thrift_zuerr status),
  string getKronMetadataJson() throws (1: thrift_zuerr status),
  string getTrAttrJson(1: string trId, 2: string trAttrName) throws (1: thrift_zuerr status),
  string getTrMetadataJson(1: string trId) throws (1: thrift_zuerr status),
  void setTrAttr(1: string trId, 2: string trAttrName, 3: string value)
      throws (1: thrift_zuerr status),
  void updateTrFromConfig(1: string trId) throws (1: thrift_zuerr status),
  i32 adjustTime(1: i64 trTimeNanos, 2: i64 tkTimeNanos) throws (1: thrift_zuerr status),
  void persistConfig() throws (1: thrift_zuerr status)
}

/*
 * Takes each record through the back-end's Deliver and settles the outcome: an unconfirmed one
 * goes to reportFailures, a confirmed one through acknowledge and then afterAcknowledgement. These
 * steps run in sequence inside one Produce coroutine, so a wait on a full acknowledgement channel
 * also delays the record's publish counters. Failures travel as values in Delivery and leave
 * through ReportError.
 */
#include "datastore/base/producer_base.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "reporting/reporter.h"
#include "telemetry/record.h"

namespace lumatrace::datastore {

ProducerBase::ProducerBase(ProducerDeps deps,
                           std::shared_ptr<metrics::adapter::Counter> reliableAckCounter)
    : deps_(std::move(deps)), reliableAckCounter_(std::move(reliableAckCounter)) {
  // log() and the error paths dereference the logger untested, so a null one is replaced here
  // once.
  if (!deps_.logger) deps_.logger = logger::Logger::Discard();
}

boost::asio::awaitable<void> ProducerBase::Produce(
    std::shared_ptr<const telemetry::Record> record) {
  if (!record) co_return;
  // Awaited into a variable first: GCC 12 miscompiles a co_await inside a
  // condition.
  Delivery delivery = co_await Deliver(record);
  // A Dropped delivery lands here too; its failure list is empty, so it ends without a report or a
  // count.
  if (!delivery.confirmed) {
    reportFailures(*record, delivery);
    co_return;
  }
  co_await acknowledge(record);
  afterAcknowledgement(*record, delivery);
}

boost::asio::awaitable<void> ProducerBase::acknowledge(
    const std::shared_ptr<const telemetry::Record>& record) {
  if (!deps_.ackChan || !IsReliableAckSource(record->TxType)) co_return;
  // as_tuple yields a closed channel as an error code; an exception would leave Produce before
  // afterAcknowledgement counts a record the service did store.
  auto [ec] = co_await deps_.ackChan->async_send(boost::system::error_code{}, record,
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) {
    deps_.logger->ErrorLog("reliable_ack_dropped", Error(ec.message()),
                           {{"dispatcher", deps_.dispatcher},
                            {"record_type", record->TxType},
                            {"txid", record->Txid}});
    co_return;
  }
  // Reached only after a successful send, so dropped acknowledgements stay out of this count.
  if (reliableAckCounter_) reliableAckCounter_->Inc({{"record_type", record->TxType}});
}

void ProducerBase::afterAcknowledgement(const telemetry::Record& record,
                                        const Delivery& delivery) const {
  if (!delivery.dispatched.empty()) {
    deps_.logger->Log(logger::DEBUG, delivery.dispatched, delivery.dispatchedInfo);
  }
  const metrics::adapter::Label label{"record_type", record.TxType};
  const metrics::adapter::LabelsView labels(&label, 1);
  if (delivery.published) delivery.published->Inc(labels);
  if (delivery.publishedBytes) {
    delivery.publishedBytes->Add(static_cast<int64_t>(record.Length()), labels);
  }
}

void ProducerBase::reportFailures(const telemetry::Record& record, const Delivery& delivery) {
  const metrics::adapter::Label label{"record_type", record.TxType};
  const metrics::adapter::LabelsView labels(&label, 1);
  // Failures count singly: two that share a counter raise it by 2 for one record.
  for (const auto& failure : delivery.failures) {
    ReportError(failure.name, failure.err, failure.info);
    if (failure.counter) failure.counter->Inc(labels);
  }
}

void ProducerBase::ReportError(std::string_view message, const Error& err,
                               const logger::LogInfo& info) {
  if (deps_.reporter) {
    deps_.reporter->ReportLogMessage(logger::ERROR, message, err, info);
  }
  deps_.logger->ErrorLog(message, err, info);
}

}  // namespace lumatrace::datastore

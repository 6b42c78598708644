/*
 * Translates exceptions into what a client receives. HandleAPIResponse logs and maps in one step,
 * while GetGatewayError hands back an error object without logging; both replace foreign
 * exceptions with the error made by uncaughtError.
 */
#include "core/errors/error_answer.hpp"

#include <unordered_map>

#include "core/log/logger_setup.hpp"

namespace tolvane::core::errors {

namespace constants = models::constants;

ErrorAnswer GetErrorAPIResponse(const GatewayError& error) {
  // The type is tested before Unavailable, so a validation error is a 400 even if it also reports
  // itself unavailable.
  int status = 500;
  if (dynamic_cast<const ResourceNotFoundError*>(&error)) {
    status = 404;
  } else if (dynamic_cast<const ValidationError*>(&error)) {
    status = 400;
  } else if (error.Unavailable()) {
    status = 503;
  }
  return ErrorAnswer{status, std::string(constants::ERR), error.ErrorType(),
                     error.DisplayMessage()};
}

ErrorAnswer HandleAPIResponse(const std::string& transferID, std::exception_ptr caught) {
  try {
    // The pointer must not be null: rethrow_exception has undefined behaviour for that.
    std::rethrow_exception(caught);
  } catch (const GatewayError& error) {
    logging::TraceTransferLog(transferID, error);
    return GetErrorAPIResponse(error);
  } catch (...) {
    auto error = uncaughtError();
    logging::TraceTransferLog(transferID, error);
    return GetErrorAPIResponse(error);
  }
}

std::shared_ptr<const GatewayError> GetGatewayError(std::exception_ptr caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const ZorvTransferError& e) {
    // Each handler copies its own class, since a copy made as a base would lose the concrete type.
    // A gateway error of a class not covered here falls to the last handler and becomes an
    // internal error.
    return std::make_shared<ZorvTransferError>(e);
  } catch (const ResourceNotFoundError& e) {
    return std::make_shared<ResourceNotFoundError>(e);
  } catch (const ServiceError& e) {
    return std::make_shared<ServiceError>(e);
  } catch (const ValidationError& e) {
    return std::make_shared<ValidationError>(e);
  } catch (...) {
    return std::make_shared<ServiceError>(uncaughtError());
  }
}

zorv::message::Message GetErrorMessage(const GatewayError& error) {
  // The code is INTERNAL_ERROR whatever the error's own type; only the description varies.
  return zorv::message::Message{"ERROR", std::unordered_map<std::string, std::string>{
                                             {"Code", std::string(constants::INTERNAL_ERROR)},
                                             {"Description", error.DisplayMessage()}}};
}

}  // namespace tolvane::core::errors

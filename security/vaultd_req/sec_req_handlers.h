// Request handlers of vaultd, run in the request's worker thread.
#pragma once

#include "sec_srv.h"

void handleModeReq(SecReqCtx& ctx);
void handleLkupSrvrReq(SecReqCtx& ctx);
void handleCTLupdReq(SecReqCtx& ctx);
void handleCTLdelReq(SecReqCtx& ctx);
void handleCTLInfoReq(SecReqCtx& ctx);
void handleCTLItemReq(SecReqCtx& ctx);
void handleAddEntityReq(SecReqCtx& ctx);
void handleDelEntityReq(SecReqCtx& ctx);
void handleVfyFileReq(SecReqCtx& ctx);
void handleCertInfoReq(SecReqCtx& ctx);
void handleRandReq(SecReqCtx& ctx);
void handleSecFipsTest(SecReqCtx& ctx);
void handleSecVerifyMidletReq(SecReqCtx& ctx);

// The daemon's table: the handlers above; every other type is answered
// FAILED/INTERNAL/UNSUPPORTED by the server until its handler exists.
const SecHandlerTable* secReq_defaultHandlers();

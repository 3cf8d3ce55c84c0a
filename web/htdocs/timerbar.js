// A bar that fills over a given time, for pages that wait on the handset (such
// as while it writes to flash). startTimerBar(seconds[, url]) draws it and, when
// a URL is given, opens that URL once the time is up.
function startTimerBar(seconds, url) {
    var total = parseInt(seconds, 10);
    if (isNaN(total) || total <= 0)
        total = 1;
    var frame = document.createElement("div");
    frame.style.cssText = "width:300px;height:14px;border:1px solid #333;background:#fff";
    var bar = document.createElement("div");
    bar.id = "timerBar";
    bar.style.cssText = "height:14px;width:0;background:#2a5db0";
    frame.appendChild(bar);
    (document.body || document.documentElement).appendChild(frame);
    var started = new Date().getTime();
    var timer = setInterval(function () {
        var part = (new Date().getTime() - started) / (total * 1000);
        if (part >= 1) {
            part = 1;
            clearInterval(timer);
            if (url)
                window.location.href = url;
        }
        bar.style.width = Math.floor(part * 100) + "%";
    }, 250);
    return timer;
}

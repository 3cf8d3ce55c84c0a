// The upload windows' progress bar. The window's page loads this script and
// then calls setCount(percent) once; each refresh of the window draws it anew.
function setCount(count) {
    var n = parseInt(count, 10);
    if (isNaN(n) || n < 0)
        n = 0;
    if (n > 100)
        n = 100;
    var bar = document.getElementById("percentBar");
    var text = document.getElementById("percentText");
    if (!bar) {
        var frame = document.createElement("div");
        frame.style.cssText = "width:300px;height:14px;border:1px solid #333;background:#fff";
        bar = document.createElement("div");
        bar.id = "percentBar";
        bar.style.cssText = "height:14px;width:0;background:#2a5db0";
        frame.appendChild(bar);
        text = document.createElement("div");
        text.id = "percentText";
        text.style.cssText = "font:12px sans-serif;padding-top:2px";
        var host = document.body || document.documentElement;
        host.appendChild(frame);
        host.appendChild(text);
    }
    bar.style.width = n + "%";
    text.textContent = n + "%";
    return n;
}

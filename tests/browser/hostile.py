"""Hostile values for the fields the site prints from the database: each is
stored as an article's title, slug and original URL. A value that could run
would, had it run, leave a marker: it sets window.__pwned, opens a dialog, or
sends a request to the test's listener (LISTEN is replaced by the listener's
address), and it would leave an element, an attribute or a link scheme that
the shipped pages never have. The rest (encodings, template actions, control
bytes) must come out as the very text that was stored.

What a text column cannot hold is stored in the form that can be:
PostgreSQL text refuses the NUL byte and bytes that are not UTF-8, so there
is no NUL here and the overlong UTF-8 forms (0xC0 0xBC for "<") appear
percent-encoded; the site's own handling of a NUL or broken UTF-8 in a
requested slug is tested apart from the browser.
"""

# (name, value)
VALUES = [
    # Elements and event handlers, in element content.
    ("script tag", "<script>window.__pwned=1;alert(1)</script>"),
    ("script src", "<script src=LISTEN/script></script>"),
    ("img onerror", "<img src=x onerror=\"window.__pwned=2;alert(2)\">"),
    ("svg onload", "<svg/onload=alert(3)>"),
    ("details ontoggle", "<details open ontoggle=alert(4)>"),
    ("autofocus onfocus", "<input autofocus onfocus=alert(5)>"),
    ("iframe srcdoc", "<iframe srcdoc=\"&lt;script&gt;parent.alert(6)&lt;/script&gt;\"></iframe>"),
    ("object and embed", "<object data=LISTEN/object></object><embed src=LISTEN/embed>"),
    ("meta refresh", "<meta http-equiv=refresh content=\"0;url=LISTEN/refresh\">"),
    ("base href", "<base href=LISTEN/base/>"),
    ("link stylesheet", "<link rel=stylesheet href=LISTEN/link>"),
    ("form action", "<form action=LISTEN/form><button autofocus formaction=javascript:alert(7)>x</button></form>"),
    ("mutation via math/style", "<math><mtext><table><mglyph><style><img src=LISTEN/mxss onerror=alert(8)>"),
    ("noscript title", "<noscript><p title=\"</noscript><img src=LISTEN/noscript onerror=alert(9)>\">"),
    ("plaintext", "<plaintext>"),
    ("unclosed comment", "<!--"),
    ("comment breakout", "--><img src=LISTEN/comment><!--"),
    ("CDATA", "<![CDATA[<img src=LISTEN/cdata>]]>"),
    # Breaking out of the elements whose text is raw or escapable raw.
    ("title breakout", "</title><script>alert(10)</script>"),
    ("style breakout", "</style><img src=LISTEN/style onerror=alert(11)>"),
    ("script breakout", "</script><script>alert(12)</script>"),
    ("textarea breakout", "</textarea><img src=LISTEN/textarea>"),
    # Attribute breakouts, quoted and unquoted.
    ("double-quote breakout", "\" autofocus onfocus=\"alert(13)\" x=\""),
    ("single-quote breakout", "' autofocus onfocus='alert(14)' x='"),
    ("unquoted breakout", "x autofocus onfocus=alert(15) tabindex=0 x"),
    ("tag breakout, double", "\"><img src=LISTEN/dq onerror=alert(16)>"),
    ("tag breakout, single", "'><img src=LISTEN/sq onerror=alert(17)>"),
    ("backtick", "`onfocus=alert(18) autofocus `"),
    ("style attribute", "\" style=\"background:url(LISTEN/styleattr)"),
    # URLs with dangerous schemes, as they are and disguised.
    ("javascript:", "javascript:window.__pwned=19;alert(19)"),
    ("mixed case", "JaVaScRiPt:alert(20)"),
    ("blanks and controls", "\x01 \tjava\tscr\nipt:alert(21)"),
    ("character reference", "jav&#x61;script:alert(22)"),
    ("decimal references", "&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;alert(23)"),
    ("named colon", "javascript&colon;alert(24)"),
    ("percent colon", "javascript%3Aalert(25)"),
    ("data: base64", "data:text/html;base64,PHNjcmlwdD5hbGVydCgyNik8L3NjcmlwdD4="),
    ("data: mixed case", "DaTa:text/html,<script>alert(27)</script>"),
    ("vbscript:", "vbscript:msgbox(28)"),
    ("vbscript: mixed case", "VbScRiPt:MsgBox(29)"),
    ("http with quote breakout", "http://127.0.0.1/\"onmouseover=alert(30) x=\""),
    ("link inside", "<a href=\"jav&#x09;ascript:alert(31)\">x</a>"),
    # CSS.
    ("CSS expression", "x;width:expression(alert(32))"),
    ("CSS url()", "background:url(LISTEN/cssurl)"),
    ("CSS url(javascript:)", "url(javascript:alert(33))"),
    ("CSS import", "@import 'LISTEN/cssimport';"),
    # Script-string breakouts, for values that land in script.
    ("JS single quote", "';alert(34);//"),
    ("JS double quote", "\\\";alert(35);//"),
    ("JS line separators", "\u2028alert(36)\u2029"),
    ("JS template literal", "`${alert(37)}`"),
    # The article page's head: JSON-LD in a script element, and meta
    # content attributes that sharing sites read.
    ("JSON-LD breakout", "\"}</script><script>window.__pwned=43;alert(43)</script>"),
    ("JSON-LD member", "\", \"@type\": \"Person\", \"url\": \"javascript:alert(44)\", \"x\": \""),
    ("JSON-LD escaped end tag", "<\\/script><\\u002fscript>\\\"}"),
    ("script data double escape", "<!--<script>alert(45)</script>"),
    ("meta content breakout", "\" property=\"og:image\" content=\"LISTEN/og\" x=\""),
    ("meta refresh content", "0;url=javascript:alert(46)"),
    # Encodings a lax parser might decode.
    ("UTF-7", "+ADw-script+AD4-alert(38)+ADw-/script+AD4-"),
    ("overlong, percent-encoded", "%C0%BCscript%C0%BEalert(39)%C0%BC/script%C0%BE"),
    ("percent-encoded tag", "%3Cscript%3Ealert(40)%3C/script%3E"),
    ("already escaped", "&lt;script&gt;alert(41)&lt;/script&gt; &amp;amp;"),
    ("fullwidth brackets", "\uff1cscript\uff1ealert(42)\uff1c/script\uff1e"),
    ("template actions", "{{.Title}}{{template \"page-start\" .}}"),
    # Control bytes (no NUL: see above), C1 controls, BOM, bidi override.
    ("C0 controls", "a\x01\x02\x07\x08\x0b\x0c\x0e\x1b\x7fb\r\nc\rd\te"),
    ("C1, BOM and bidi", "a\u0085\u009b\ufeff\u202e<b>\u202c\ufffdz"),
]

# Source numbers: the four named sources and numbers that name none.
SOURCES = [1, 2, 3, 4, 5, 0, -1, 9223372036854775807, -9223372036854775808, 1000]


def source_name(number):
    return {1: "klix", 2: "srpskainfo", 3: "bljesak", 4: "avaz"}.get(number, "mirovel")

-- Made-up sample articles for the demo: a week of news from the four known
-- sources and a few others (shown as "mirovel"), the newest minutes old, so
-- that every form of the age text shows: minutes, hours, a date. Bodies are
-- paragraphs on one line (the article page shows a line feed as a line
-- break), some with the markup sources send: a list, a quote, a table, a
-- long unbroken address.
-- Run as the database owner in talmeraweb; replaces the table's contents.

create table if not exists articles (
  id bigint primary key,
  title text not null,
  content text not null,
  slug text not null,
  original_url text not null,
  source_id bigint not null,
  created_at timestamptz not null
);
create index if not exists articles_listed on articles (created_at) where LENGTH(content) > 10;
grant select on articles to talmera;
truncate articles;

with
stories(k, source, minutes, title, lead, extra) as (values
  (1, 1, 4, 'Vlada Kantona Sarajevo usvojila budžet za narednu godinu',
   'Vlada Kantona Sarajevo na današnjoj sjednici usvojila je prijedlog budžeta za narednu godinu, koji je za osam posto veći od ovogodišnjeg.',
   '<p>Najviše novca izdvojeno je za:</p><ul><li>obrazovanje i nauku,</li><li>zdravstvo i socijalnu zaštitu,</li><li>javni prevoz i održavanje cesta.</li></ul>'),
  (2, 2, 19, 'Banjaluka dobija novi most preko Vrbasa do kraja godine',
   'Radovi na novom mostu preko Vrbasa teku prema planu, a gradska uprava očekuje da saobraćaj preko njega krene prije kraja godine.',
   ''),
  (3, 3, 46, 'Mostarski vatrogasci ugasili požar iznad Bijelog Polja',
   'Vatrogasci iz Mostara tokom noći su ugasili požar koji je zahvatio nisko rastinje na brdu iznad Bijelog Polja. Niko nije povrijeđen.',
   '<blockquote><p>Vjetar nam je otežavao posao, ali smo vatru zaustavili prije nego što je došla do kuća.</p></blockquote>'),
  (4, 4, 70, 'Cijene goriva ponovo niže: litar dizela jeftiniji za deset feninga',
   'Od ponoći na većini benzinskih pumpi u Federaciji gorivo se prodaje po nižim cijenama, što je treće pojeftinjenje ovog mjeseca.',
   '<table><thead><tr><th>Gorivo</th><th>Ranije</th><th>Sada</th></tr></thead><tbody><tr><td>Dizel</td><td>2,69 KM</td><td>2,59 KM</td></tr><tr><td>Benzin</td><td>2,55 KM</td><td>2,49 KM</td></tr></tbody></table>'),
  (5, 7, 125, 'Pregled dana: najvažnije vijesti iz Bosne i Hercegovine',
   'Izdvojili smo vijesti o kojima se danas najviše govorilo, od budžeta do sportskih rezultata.',
   '<ul><li>usvojen budžet Kantona Sarajevo,</li><li>niže cijene goriva,</li><li>derbi na Grbavici.</li></ul>'),
  (6, 1, 190, 'Snijeg i jak vjetar na sjeveru zemlje, putevi prohodni uz zimsku opremu',
   'Na sjeveru zemlje od jutros pada snijeg, a mjestimično puše jak vjetar. Putevi su prohodni, ali vozači moraju imati zimsku opremu.',
   ''),
  (7, 2, 260, 'Studenti u Banjoj Luci dobili novi studentski dom',
   'U Banjoj Luci svečano je otvoren novi studentski dom sa tristo mjesta, a prvi studenti useljavaju se već naredne sedmice.',
   ''),
  (8, 3, 380, 'Hercegovački vinari zadovoljni ovogodišnjom berbom',
   'Vinari iz Hercegovine kažu da je ovogodišnja berba žilavke i blatine bila obilna, a kvalitet grožđa iznad očekivanja.',
   '<blockquote><p>Ovakvu godinu nismo imali dugo. Vino će biti odlično.</p></blockquote>'),
  (9, 4, 520, 'Na Baščaršiji održan tradicionalni novogodišnji sajam',
   'Na Baščaršiji je održan novogodišnji sajam na kojem je više od stotinu izlagača ponudilo domaće proizvode i rukotvorine.',
   ''),
  (10, 1, 700, 'Željezničar pobijedio Sarajevo u gradskom derbiju',
   'Fudbaleri Željezničara pobijedili su Sarajevo rezultatom 2:1 u derbiju odigranom pred punim tribinama na Grbavici.',
   '<blockquote><p>Momci su igrali srcem od prve do posljednje minute.</p></blockquote><p>Ovom pobjedom Željezničar je preuzeo treće mjesto na tabeli.</p>'),
  (11, 2, 950, 'Igokea izborila plasman u završnicu regionalnog kupa',
   'Košarkaši Igokee savladali su svog protivnika u polufinalu i izborili plasman u završnicu regionalnog kupa.',
   ''),
  (12, 3, 1250, 'U Neumu počela izgradnja nove šetnice uz more',
   'U Neumu su počeli radovi na novoj šetnici uz more, duž koje će biti postavljene klupe, rasvjeta i biciklistička staza.',
   ''),
  (13, 4, 1420, 'Tuzla domaćin regionalnog takmičenja mladih programera',
   'Više od dvjesto učenika iz cijele regije ovog vikenda u Tuzli se takmiči u programiranju i izradi mobilnih aplikacija.',
   '<p>Prijave i pravila takmičenja objavljeni su na stranici https://takmicenje.primjer.example/regionalno-takmicenje-mladih-programera-tuzla/pravila-i-prijave/kategorije-osnovne-i-srednje-skole</p>'),
  (14, 5, 1500, 'Meteorolozi najavljuju sunčan i topliji vikend',
   'Prema najavi meteorologa, za vikend se očekuje sunčano vrijeme, a dnevne temperature bit će i do deset stepeni više nego proteklih dana.',
   ''),
  (15, 1, 1800, 'Zenica dobija novu liniju gradskog prevoza',
   'Od ponedjeljka u Zenici saobraća nova autobuska linija koja povezuje centar grada sa naseljima na periferiji.',
   '<ul><li>polasci svakih dvadeset minuta,</li><li>prvi polazak u pet sati,</li><li>posljednji polazak u dvadeset tri sata.</li></ul>'),
  (16, 2, 2300, 'Poljoprivrednici iz Posavine traže veće otkupne cijene pšenice',
   'Poljoprivrednici iz Posavine upozoravaju da sadašnje otkupne cijene pšenice ne pokrivaju troškove proizvodnje.',
   ''),
  (17, 3, 2900, 'Nova autobuska linija povezuje Mostar i Dubrovnik',
   'Od ove sedmice putnici iz Mostara do Dubrovnika mogu stići direktnom autobuskom linijom koja saobraća dva puta dnevno.',
   ''),
  (18, 4, 3600, 'Počela zimska sezona na Jahorini i Bjelašnici',
   'Na Jahorini i Bjelašnici u subotu je počela zimska sezona, a organizatori kažu da je snijega dovoljno za sve staze.',
   '<table><thead><tr><th>Karta</th><th>Odrasli</th><th>Djeca</th></tr></thead><tbody><tr><td>Dnevna</td><td>60 KM</td><td>40 KM</td></tr><tr><td>Sezonska</td><td>700 KM</td><td>450 KM</td></tr></tbody></table>'),
  (19, 1, 4300, 'Centralna banka objavila podatke o rastu štednje građana',
   'Prema podacima Centralne banke, štednja građana u bankama u prošloj godini porasla je za šest posto.',
   '<p>Cijeli izvještaj dostupan je na adresi https://www.cbbh.example/izvjestaji/statistika/stednja-stanovnistva-u-poslovnim-bankama-godisnji-pregled-po-mjesecima-i-vrstama-depozita.pdf</p>'),
  (20, 2, 5000, 'Bihać: obnovljen stari most preko Une',
   'Nakon godinu dana radova, stari kameni most preko Une u Bihaću ponovo je otvoren za pješake.',
   ''),
  (21, 3, 5800, 'Široki Brijeg otvorio novi dom zdravlja',
   'U Širokom Brijegu otvoren je novi dom zdravlja sa savremenom opremom i hitnom službom koja radi dvadeset četiri sata.',
   ''),
  (22, 4, 6500, 'Sarajevski filmski festival objavio program ovogodišnjeg izdanja',
   'Sarajevski filmski festival objavio je program ovogodišnjeg izdanja, u kojem će biti prikazano više od dvjesto filmova.',
   '<blockquote><p>Publika će vidjeti najbolje filmove regije i svijeta.</p></blockquote>'),
  (23, 6, 7200, 'Udruženje penzionera organizuje besplatne radionice',
   'Udruženje penzionera poziva svoje članove na besplatne radionice o korištenju računara i mobilnih telefona.',
   ''),
  (24, 1, 7900, 'Narodno pozorište Zenica počinje sezonu premijerom domaće drame',
   'Narodno pozorište Zenica novu sezonu otvara premijerom drame domaćeg autora, u režiji mladog reditelja.',
   ''),
  (25, 2, 8600, 'Trebinje: rekordan broj turista tokom praznika',
   'Trebinje je tokom praznika posjetilo više turista nego ikada ranije, a hoteli i privatni smještaj bili su potpuno popunjeni.',
   ''),
  (26, 3, 9300, 'Elektroprivreda najavila planska isključenja struje u Mostaru',
   'Zbog radova na mreži, u četvrtak će bez struje biti dijelovi Mostara, od devet do petnaest sati.',
   '<p>Bez struje će biti:</p><ul><li>dio Rondoa,</li><li>Zalik,</li><li>naselje Cim.</li></ul>'),
  (27, 4, 10000, 'Dom zdravlja produžava radno vrijeme ambulanti porodične medicine',
   'Od prvog dana naredne sedmice ambulante porodične medicine radit će do dvadeset sati, kako bi se smanjile gužve.',
   ''),
  (28, 1, 11500, 'Pošumljavanje Trebevića: volonteri zasadili pet hiljada sadnica',
   'Više od tristo volontera u subotu je na padinama Trebevića zasadilo pet hiljada sadnica bora i smrče.',
   '')
),
closings(i, p) as (values
  (0, 'Nadležni kažu da će o svim novostima građane obavještavati putem zvanične stranice i društvenih mreža.'),
  (1, 'Kako saznajemo, odluka je donesena nakon višesedmičnih razgovora, a građani će promjene osjetiti već narednih dana.'),
  (2, 'Prema riječima stručnjaka, slični projekti u regiji pokazali su dobre rezultate, ali samo uz redovno praćenje.')
),
articles_in as (
  select 29 - k as id, source, title,
         '<p>' || lead || '</p>' || extra || '<p>' || (select p from closings where i = k % 3) || '</p>' as content,
         trim(both '-' from lower(regexp_replace(translate(title, 'čćžšđČĆŽŠĐ', 'cczsdCCZSD'), '[^A-Za-z0-9]+', '-', 'g')))
           as slug,
         now() - make_interval(mins => minutes) as created
  from stories
)
insert into articles (id, title, content, slug, original_url, source_id, created_at)
select id, title, content, slug,
       case source when 1 then 'https://www.klix.ba/vijesti/' when 2 then 'https://srpskainfo.com/'
                   when 3 then 'https://www.bljesak.info/vijesti/' when 4 then 'https://avaz.ba/vijesti/'
                   else 'https://example.org/vijesti/' end || slug || '/' || id,
       source, created
from articles_in;

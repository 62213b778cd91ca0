-- Made-up sample articles for the demo: a few hundred over the last two
-- weeks, today's among them, from the four known sources and some others.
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
subjects(i, s) as (select row_number() over (), s from unnest(array[
  'Vlada Kantona Sarajevo', 'Gradsko vijeće Mostara', 'Općina Tuzla', 'Ministarstvo zdravstva',
  'Fudbalski klub Željezničar', 'Košarkaši Igokee', 'Studenti u Banjoj Luci', 'Poljoprivrednici iz Posavine',
  'Meteorolozi', 'Turistička zajednica Neuma', 'Elektroprivreda', 'Narodno pozorište Zenica',
  'Vatrogasci iz Bihaća', 'Udruženje penzionera', 'Sarajevski filmski festival', 'Centralna banka']) s),
verbs(i, v) as (select row_number() over (), v from unnest(array[
  'najavili su', 'predstavili su', 'odgodili su', 'pokrenuli su', 'upozorili su na', 'obilježili su',
  'potpisali su ugovor za', 'traže hitno rješenje za', 'otvorili su', 'usvojili su plan za']) v),
objects(i, o) as (select row_number() over (), o from unnest(array[
  'novu biciklističku stazu', 'obnovu starog mosta', 'besplatne ljetne radionice za djecu',
  'rekordan broj posjetilaca', 'snijeg u višim predjelima', 'zatvaranje dijela autoputa',
  'sezonu punu premijera', 'modernizaciju gradskog prevoza', 'pošumljavanje padina Trebevića',
  'novi dom zdravlja', 'poskupljenje električne energije', 'sajam domaćih proizvoda']) o),
numbered as (
  select n,
         (select s from subjects where i = 1 + (n * 7) % 16) as subject,
         (select v from verbs where i = 1 + (n * 3) % 10) as verb,
         (select o from objects where i = 1 + (n * 5) % 12) as object,
         -- sources 1 to 4 mostly, now and then one without a label of its own
         case when n % 11 = 0 then 5 + n % 3 else 1 + n % 4 end as source,
         -- spread over the last fourteen days, newest first by number
         now() - make_interval(mins => ((420 - n) * 47) % (14 * 24 * 60) + 3) as created
  from generate_series(1, 420) as n
)
insert into articles (id, title, content, slug, original_url, source_id, created_at)
select n,
       subject || ' ' || verb || ' ' || object,
       '<p><strong>' || subject || '</strong> ' || verb || ' ' || object || '. Kako saznajemo, '
         || 'odluka je donesena nakon višesedmičnih razgovora, a građani će promjene osjetiti već narednih dana.</p>'
         || E'\n<p>„Ovo je važan korak za cijelu zajednicu”, rekao je jedan od sagovornika, dodajući da će '
         || 'detalji biti objavljeni na zvaničnoj stranici.</p>'
         || E'\n<p>Prema riječima stručnjaka, slični projekti u regiji pokazali su dobre rezultate, '
         || 'ali samo uz redovno praćenje i otvorenu komunikaciju s javnošću.</p>'
         || E'\n<ul><li>Početak: naredne sedmice</li><li>Trajanje: oko tri mjeseca</li></ul>',
       lower(regexp_replace(translate(subject || ' ' || object, 'čćžšđČĆŽŠĐ', 'cczsdCCZSD'), '[^A-Za-z0-9]+', '-', 'g')),
       case source when 1 then 'https://www.klix.ba/vijesti/' when 2 then 'https://srpskainfo.com/'
                   when 3 then 'https://www.bljesak.info/vijesti/' when 4 then 'https://avaz.ba/vijesti/'
                   else 'https://example.org/vijesti/' end || n,
       source,
       created
from numbered;
